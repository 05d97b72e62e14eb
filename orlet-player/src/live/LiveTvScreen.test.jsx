// @vitest-environment jsdom
// The live screen's markup for the cases the browser tests do not reach:
// collapsed sections, pills, the pane without a guide and without a guide
// address, catch-up buttons only where the channel can catch up.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { mountRoot } from '../../test/mountRoot.jsx';
import GroupPills from './GroupPills.jsx';
import GroupRail from './GroupRail.jsx';
import LiveTvScreen from './LiveTvScreen.jsx';

const view = mountRoot();
const { render, $, texts } = view;
const HOUR = 3600000;
const cats = (...names) => names.map((name, i) => ({ id: `live:${i}`, name, type: 'live' }));

describe('group rail', () => {
  const groups = cats('UK | NEWS', 'UK | SPORT', 'KIDS', 'FR | CINEMA');

  it('loose groups with their prefix chip, then sections; a collapsed section keeps only the active group', () => {
    const onChange = vi.fn();
    render(<GroupRail groups={groups} counts={new Map([['live:0', 1], ['live:1', 1200]])} total={1201} value="live:1" onChange={onChange} />);
    expect(texts('.lv-group .lv-gname')).toEqual(['All channels', 'Kids', 'Cinema', 'News', 'Sport']);
    expect(texts('.lv-group .chip')).toEqual(['FR']);
    expect(texts('.lv-gc')).toEqual([`${(1201).toLocaleString()} channels`, '1 channel', `${(1200).toLocaleString()} channels`]);
    expect(view.container.querySelector('[role=group]').getAttribute('aria-label')).toBe('UK groups');
    const header = view.container.querySelector('.lv-gsec');
    expect(header.getAttribute('aria-expanded')).toBe('true');
    act(() => header.click());
    expect(header.getAttribute('aria-expanded')).toBe('false');
    expect(texts('.lv-group .lv-gname')).toEqual(['All channels', 'Kids', 'Cinema', 'Sport']);
    // Distances from the active group.
    expect([...view.container.querySelectorAll('.lv-group')].map((b) => b.dataset.dist)).toEqual(['3', '2', '1', '0']);
    act(() => view.container.querySelectorAll('.lv-group')[1].click());
    expect(onChange).toHaveBeenCalledWith('live:2');
  });

  it('pills show prefixes only with two kinds of prefix, and the provider name where it says more', () => {
    render(<GroupPills categories={cats('UK | NEWS', 'UK | SPORT')} value="all" />);
    expect(view.container.querySelectorAll('.pill-pre')).toHaveLength(0);
    expect(view.container.querySelector('.pill.active').textContent).toBe('All');
    render(<GroupPills categories={cats('UK | NEWS', 'KIDS AND FAMILY ADVENTURES')} value="live:1" />);
    expect(texts('.pill-pre')).toEqual(['UK']);
    const pills = [...view.container.querySelectorAll('.pill')];
    expect(pills.map((p) => p.getAttribute('title'))).toEqual([null, 'UK | NEWS', 'KIDS AND FAMILY ADVENTURES']);
    expect(pills[2].getAttribute('aria-selected')).toBe('true');
  });
});

describe('live screen', () => {
  const now = Date.now();
  const programme = (h, title) => ({ channel: 'a.tv', start: now + h * HOUR, stop: now + (h + 1) * HOUR, title });
  const guide = new Map([['a.tv', [programme(-3, 'Early'), programme(-2, 'Before'), programme(-1, 'Past'), programme(-0.5, 'On air'), programme(0.5, 'Later')]]]);
  const channel = { id: 'l1', type: 'live', name: 'UK: FIRST ONE HD', categoryId: 'live:0', epgId: 'a.tv', streamId: 1, catchupDays: 2, logo: 'http://127.0.0.1:9/a.png' };
  const bare = { id: 'l2', type: 'live', name: 'DE: SECOND', categoryId: 'live:0' };
  const screen = (props) => (
    <LiveTvScreen categories={cats('UK | NEWS')} channels={[channel, bare]} epg={guide} favorites={['l2']} xtream={{}} guideUrl="http://127.0.0.1:9/g.xml" {...props} />
  );

  it('rows: the shown channel with a play mark, the tag left out under its own prefix, chips and the programme on air', () => {
    render(screen({}));
    const rows = [...view.container.querySelectorAll('.lv-ch')];
    expect(rows[0].className).toBe('lv-ch sel');
    expect(rows[0].getAttribute('aria-label')).toBe('First One, now: On air. Press again to watch');
    expect(rows[0].querySelector('.lv-num.play')).not.toBeNull();
    expect([...rows[0].querySelectorAll('.chip')].map((c) => c.textContent)).toEqual(['HD', 'EPG']);
    expect(rows[0].querySelector('.lv-rp').getAttribute('title')).toBe('Replay available');
    expect(rows[1].getAttribute('aria-label')).toBe('Second');
    expect([...rows[1].querySelectorAll('.chip')].map((c) => c.textContent)).toEqual(['DE']);
    expect([...view.container.querySelectorAll('.lv-row')].map((r) => r.className)).toEqual(['lv-row d0', 'lv-row d1']);
    expect([...view.container.querySelectorAll('.lv-row .fav')].map((f) => f.getAttribute('aria-pressed'))).toEqual(['false', 'true']);
  });

  it('the guide: replay on past programmes only when the channel can catch up; items without a button take the focus', () => {
    const onCatchup = vi.fn();
    render(screen({ onCatchup }));
    act(() => view.container.querySelector('button[aria-label="TV guide and replay"]').click());
    const items = [...view.container.querySelectorAll('.lv-guide li')];
    expect(items.map((li) => li.className)).toEqual(['past', 'past', 'past', 'lv-on-air', '']);
    expect(items.map((li) => li.querySelector('button')?.textContent.trim() ?? li.getAttribute('tabindex'))).toEqual([
      'Replay',
      'Replay',
      'Replay',
      'LIVE Watch',
      '0',
    ]);
    act(() => items[1].querySelector('button').click());
    expect(onCatchup).toHaveBeenCalledWith(channel, guide.get('a.tv')[1]);

    render(screen({ xtream: undefined }));
    expect(view.container.querySelector('.lv-guide li.past button')).toBeNull();
    expect(view.container.querySelector('button[aria-label="TV guide"]')).not.toBeNull();
  });

  it('without catch-up the guide focuses the programme on air; another shown channel closes the guide for good', () => {
    render(screen({ xtream: undefined, selectedId: 'l1' }));
    act(() => view.container.querySelector('button[aria-label="TV guide"]').click());
    expect(document.activeElement.textContent.trim()).toBe('LIVE Watch');
    render(screen({ xtream: undefined, selectedId: 'l2' }));
    render(screen({ xtream: undefined, selectedId: 'l1' }));
    expect(view.container.querySelector('.lv-guide')).toBeNull();
  });

  it('a channel without guide data says so, with the settings link only when there is no guide address', () => {
    const onOpenSettings = vi.fn();
    render(screen({ selectedId: 'l2', guideUrl: undefined, onOpenSettings }));
    expect(view.container.querySelector('.lv-detail').getAttribute('aria-label')).toBe('Second details');
    expect(view.container.querySelector('.lv-detail .np-title').textContent).toBe('Second');
    expect(view.container.querySelector('.lv-detail .np-desc').textContent).toBe('No programme info for this channel.');
    expect(view.container.querySelector('.lv-detail button[aria-label^="TV guide"]')).toBeNull();
    act(() => view.container.querySelector('.np-hint').click());
    expect(onOpenSettings).toHaveBeenCalled();
    render(screen({ selectedId: 'l2' }));
    expect(view.container.querySelector('.np-hint')).toBeNull();
  });

  it('a logo that fails to load: the pane shows the initials its row shows, and the next channel\'s logo is tried again', () => {
    const other = { ...bare, logo: 'http://127.0.0.1:9/b.png' };
    render(screen({ channels: [channel, other] }));
    const pane = () => view.container.querySelector('.lv-detail .np-art');
    expect(pane().className).toBe('np-art logo');
    expect(pane().style.backgroundImage).toBe('url("http://127.0.0.1:9/a.png")');
    const fail = (img) => act(() => img.dispatchEvent(new Event('error')));
    fail(view.container.querySelector('.lv-ch .thumb'));
    fail(pane().querySelector('img'));
    const row = view.container.querySelector('.lv-ch .thumb.art');
    expect(pane().className).toBe('np-art art');
    expect(pane().textContent).toBe('FO');
    expect(pane().textContent).toBe(row.textContent);
    expect(pane().firstChild.style.color).toBe(row.firstChild.style.color);
    expect(pane().style.background).toBe(row.style.background);
    render(screen({ channels: [channel, other], selectedId: 'l2' }));
    expect(pane().className).toBe('np-art logo');
    expect(pane().querySelector('img').getAttribute('src')).toBe('http://127.0.0.1:9/b.png');
    // Without a logo: the generated artwork alone; a failed logo of a name
    // without initials shows the TV icon.
    render(screen({ channels: [{ ...bare, name: '---' }] }));
    expect(pane().className).toBe('np-art');
    expect(pane().childElementCount).toBe(0);
    render(screen({ channels: [{ ...bare, name: '---', logo: 'http://127.0.0.1:9/c.png' }] }));
    fail(pane().querySelector('img'));
    expect(pane().querySelector('svg.icon')).not.toBeNull();
  });

  it('favourites: no rail and no pills; an empty list says so', () => {
    render(screen({ categories: [], showGroups: false }));
    expect(view.container.querySelector('.lv').className).toBe('lv lv-flat');
    expect(view.container.querySelector('.lv-groups, .lv-pills')).toBeNull();
    render(screen({ channels: [] }));
    expect(texts('.empty p')).toEqual(['No channels here', 'Try another group, or check your search.']);
  });
});
