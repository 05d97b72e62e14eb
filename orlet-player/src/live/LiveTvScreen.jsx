// Live TV: the channel groups (a rail, or pills on narrow windows), the
// windowed channel list and the detail pane of the shown channel. Also the
// favourite channels, without groups.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useWindowedList } from '../navigation/WindowedList.js';
import { TitleNormalizer } from '../text/titleNormalizer.js';
import { useNow } from '../home/useNow.js';
import EmptyState from '../widgets/EmptyState.jsx';
import ChannelDetail from './ChannelDetail.jsx';
import ChannelRow from './ChannelRow.jsx';
import GroupPills from './GroupPills.jsx';
import GroupRail from './GroupRail.jsx';
import { canCatchUp, displayedGroupNames, groupEntries, programmeProgress, programmesOf, rowDistance } from './liveRules.js';
import { createRowController } from './rowController.js';

// Rows fade with their distance from the shown channel while the keyboard
// drives the list; a wheel or a finger scrolling freely shows them all.
function installFreeScrollMarker() {
  if (typeof window === 'undefined' || window.__freeScrollMarker) return;
  window.__freeScrollMarker = true;
  const root = document.documentElement;
  const free = () => root.classList.add('free-scroll');
  window.addEventListener('wheel', free, { passive: true });
  window.addEventListener('touchmove', free, { passive: true });
  window.addEventListener('keydown', (e) => {
    if (String(e.key).startsWith('Arrow')) root.classList.remove('free-scroll');
  });
}
installFreeScrollMarker();

// The detail pane when it stays at the top over the list (one column on
// narrow windows; beside the list it covers no row).
function stickyPane(root) {
  const pane = root?.querySelector(':scope > .lv-detail');
  const rows = root?.querySelector(':scope > .lv-rows');
  if (!pane || !rows || getComputedStyle(pane).position !== 'sticky') return null;
  const a = pane.getBoundingClientRect();
  const b = rows.getBoundingClientRect();
  return a.left < b.right && b.left < a.right ? pane : null;
}

const PANE_GAP = 8;

// Scrolls the page so that `row` lies clear of a pane that stays over the
// list: centred in the room below it, or (`nearest`) just below it when the
// pane covers it. Not every engine lets scroll margins do this.
function clearOfPane(root, row, { centre = false, behavior = 'instant' } = {}) {
  const pane = stickyPane(root);
  if (!pane) return false;
  const top = pane.offsetHeight + PANE_GAP;
  const r = row.getBoundingClientRect();
  let by = 0;
  if (centre) by = r.top - (top + Math.max(0, (window.innerHeight - top - r.height) / 2));
  else if (r.top < top) by = r.top - top;
  if (by) window.scrollTo({ top: window.scrollY + by, behavior });
  return true;
}

// Rows from an end of the rendered ones at which the window follows the
// keyboard's focus.
const NEAR_EDGE = 10;

export default function LiveTvScreen({
  categories,
  category = 'all',
  groupCounts,
  totalChannels,
  channels,
  epg,
  favorites,
  selectedId,
  searching = false,
  xtream,
  guideUrl,
  showGroups = true,
  onCategory,
  onSelect,
  onPlay,
  onCatchup,
  onToggleFav,
  onOpenSettings,
}) {
  const now = useNow(30000);
  const list = channels ?? [];
  const shownIndex = useMemo(() => {
    if (selectedId === undefined || selectedId === null) return list.length ? 0 : -1;
    const i = list.findIndex((c) => c.id === selectedId);
    return i >= 0 ? i : list.length ? 0 : -1;
  }, [list, selectedId]);
  const shown = shownIndex >= 0 ? list[shownIndex] : undefined;
  const selectedIndex = selectedId === undefined || selectedId === null ? -1 : shownIndex;
  const favourites = useMemo(() => new Set(favorites ?? []), [favorites]);
  const entries = useMemo(() => groupEntries(categories), [categories]);
  const pillEntries = useMemo(() => displayedGroupNames(entries), [entries]);
  const prefixOf = useMemo(() => new Map(entries.map((e) => [e.id, e.prefix])), [entries]);

  // The callbacks the rows and the pane use stay the same functions; they
  // read the latest props through this reference.
  const live = useRef({});
  // The row the keyboard reached last, once it comes near an end of the
  // rendered rows: while an arrow key is held the selection waits, yet the
  // rows ahead of the focus must exist, or the next press finds none below
  // and the focus leaves the list.
  const [reachedId, setReachedId] = useState(null);
  // A new selection (also from zapping in the player) is where the window
  // belongs again.
  const [reachedFor, setReachedFor] = useState(selectedId);
  if (reachedFor !== selectedId) {
    setReachedFor(selectedId);
    if (reachedId !== null) setReachedId(null);
  }
  const rendered = useRef({ from: 0, to: 0 });
  const windowIndex = useMemo(() => {
    const i = reachedId === null ? -1 : list.findIndex((c) => c.id === reachedId);
    return i >= 0 ? i : shownIndex;
  }, [list, reachedId, shownIndex]);
  live.current = {
    shownId: shown?.id,
    reached: (channel, index) => {
      const { from: first, to: end } = rendered.current;
      const nearStart = first > 0 && index < first + NEAR_EDGE;
      const nearEnd = end < list.length && index >= end - NEAR_EDGE;
      if (nearStart || nearEnd) setReachedId(channel.id);
    },
    select: (channel) => onSelect?.(channel.id),
    play: (channel) => onPlay?.(channel),
    toggleFav: (id) => onToggleFav?.(id),
  };
  const [controller] = useState(() => createRowController(live));
  useEffect(() => () => controller.dispose(), [controller]);
  const toggleFav = useCallback((id) => live.current.toggleFav(id), []);

  const [guideFor, setGuideFor] = useState(null);
  // The guide belongs to the channel it was opened on: another shown
  // channel closes it, so coming back does not open it (and take the focus).
  if (guideFor !== null && guideFor !== shown?.id) setGuideFor(null);
  const toggleGuide = useCallback(() => {
    const id = live.current.shownId;
    setGuideFor((old) => (old === id ? null : id));
  }, []);

  const { visible, from, listRef, endRef, more } = useWindowedList(list, windowIndex);
  rendered.current = { from, to: from + visible.length };

  const rootRef = useRef(null);
  // The shown channel's row comes into view whenever another one is shown.
  const scrolled = useRef(false);
  useLayoutEffect(() => {
    const rows = listRef.current;
    if (!shown || !rows) return;
    const row = [...rows.querySelectorAll('.lv-ch')].find((el) => el.getAttribute('data-focus-id') === `ch:${shown.id}`);
    if (!row) return;
    const first = !scrolled.current;
    scrolled.current = true;
    const reduced = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    // With nothing chosen yet (the first channel stands in) the list stays
    // where it opens: centring the first row would scroll the groups and the
    // top bar away on windows where the pane stands above the list.
    const behavior = first || reduced ? 'instant' : 'smooth';
    if (selectedIndex < 0 || (searching && selectedIndex === 0)) {
      row.scrollIntoView({ block: 'nearest' });
    } else if (!clearOfPane(rootRef.current, row, { centre: true, behavior })) {
      row.scrollIntoView({ block: 'center', behavior });
    }
    // Only a change of the shown channel moves the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown?.id]);

  // Where the pane stands above the list (narrow windows) it stays at the
  // top while the list scrolls under it, so a chosen channel's programme
  // stays in view; the rows keep clear of it by its height.
  const hasPane = Boolean(shown);
  useEffect(() => {
    const root = rootRef.current;
    const pane = root?.querySelector(':scope > .lv-detail');
    if (!pane || typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(() => root.style.setProperty('--lv-pane', `${pane.offsetHeight}px`));
    observer.observe(pane);
    // A row the keyboard reaches under the pane comes out below it.
    const onFocus = (event) => {
      const row = event.target instanceof Element ? event.target.closest('.lv-rows .lv-ch') : null;
      if (row) clearOfPane(root, row);
    };
    root.addEventListener('focusin', onFocus);
    return () => {
      observer.disconnect();
      root.removeEventListener('focusin', onFocus);
    };
  }, [hasPane]);

  const detailPrefix = shown ? prefixOf.get(shown.categoryId) : undefined;
  return (
    <div className={showGroups ? 'lv' : 'lv lv-flat'} ref={rootRef}>
      {showGroups ? (
        <>
          <GroupRail groups={categories} counts={groupCounts} total={totalChannels} value={category} onChange={onCategory} />
          <div className="lv-pills">
            <GroupPills entries={pillEntries} value={category} onChange={onCategory} />
          </div>
        </>
      ) : null}
      {list.length ? (
        <ul className="lv-rows" aria-label="Channels" ref={listRef}>
          {visible.map((channel, k) => {
            const index = from + k;
            const { now: programme } = TitleNormalizer.programmeNowNext(programmesOf(epg, channel), now);
            return (
              <ChannelRow
                key={channel.id}
                channel={channel}
                number={index + 1}
                selected={index === shownIndex}
                favourite={favourites.has(channel.id)}
                prefix={prefixOf.get(channel.categoryId)}
                programme={programme}
                progress={programme ? programmeProgress(programme, now) : 0}
                distance={rowDistance(index, shownIndex)}
                controller={controller}
                onToggleFav={toggleFav}
              />
            );
          })}
          {more ? <li className="list-more" aria-hidden="true" ref={endRef} /> : null}
        </ul>
      ) : (
        <EmptyState title="No channels here" text="Try another group, or check your search." />
      )}
      {shown ? (
        <ChannelDetail
          channel={shown}
          prefix={detailPrefix}
          favourite={favourites.has(shown.id)}
          now={now}
          programmes={programmesOf(epg, shown)}
          canCatchUp={canCatchUp(shown, xtream)}
          guideHint={!guideUrl}
          guideOpen={guideFor === shown.id}
          onToggleGuide={toggleGuide}
          onPlay={onPlay}
          onCatchup={onCatchup}
          onToggleFav={onToggleFav}
          onOpenSettings={onOpenSettings}
        />
      ) : null}
    </div>
  );
}
