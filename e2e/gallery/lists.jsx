// A channel list and a poster grid of any length, windowed as the live TV and
// films screens window theirs.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useWindowedList } from '../../orlet-player/src/navigation/WindowedList.js';
import { TitleNormalizer } from '../../orlet-player/src/text/titleNormalizer.js';
import { pictureBackground } from '../../orlet-player/src/widgets/artwork.js';
import CountryFlag from '../../orlet-player/src/widgets/CountryFlag.jsx';
import Icon from '../../orlet-player/src/widgets/Icon.jsx';
import ProgressBar from '../../orlet-player/src/widgets/ProgressBar.jsx';
import { ChannelRow, PosterCell } from './cards.jsx';
import { GROUPS, makeChannels, makePosters } from './data.js';
import Frame from './Frame.jsx';

const grouping = new Intl.NumberFormat();

function GroupRail({ total, unit, allIcon }) {
  const [active, setActive] = useState('all');
  return (
    <nav className="lv-groups glass" aria-label="Channel groups">
      <div className="lv-scroll">
        <div className="lv-title">
          <span>Groups</span>
          <span>{GROUPS.length}</span>
        </div>
        <button
          type="button"
          className={active === 'all' ? 'lv-group active' : 'lv-group'}
          data-focus-id="grp:all"
          aria-current={active === 'all' ? 'true' : undefined}
          onClick={() => setActive('all')}
        >
          <span className="lv-flag all">
            <Icon name={allIcon} size={16} />
          </span>
          <span className="lv-gtx">
            <span className="lv-gn">All</span>
            <span className="lv-gc">
              {grouping.format(total)} {unit}
            </span>
          </span>
        </button>
        {GROUPS.map((g, i) => {
          const { name, prefix } = TitleNormalizer.groupName(g.name);
          return (
            <button
              key={g.id}
              type="button"
              className={active === g.id ? 'lv-group active' : 'lv-group'}
              title={g.name}
              data-focus-id={`grp:${g.id}`}
              data-dist={Math.min(4, i + 1)}
              onClick={() => setActive(g.id)}
            >
              <CountryFlag name={name} prefix={prefix} />
              <span className="lv-gtx">
                <span className="lv-gn">
                  {name}
                  {prefix ? <span className="chip">{prefix}</span> : null}
                </span>
                <span className="lv-gc">{grouping.format(40 + i * 13)} {unit}</span>
              </span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}

function GroupPills() {
  return (
    <div className="pills" role="tablist" aria-label="Groups">
      <button type="button" role="tab" aria-selected="true" className="pill active">
        All
      </button>
      {GROUPS.map((g) => {
        const { name, prefix } = TitleNormalizer.groupName(g.name);
        return (
          <button key={g.id} type="button" role="tab" aria-selected="false" className="pill">
            {prefix ? <span className="pill-pre">{prefix}</span> : null}
            {name}
          </button>
        );
      })}
    </div>
  );
}

function Detail({ label, title, art, kind, children, actions }) {
  return (
    <section className="lv-detail np" aria-label={`${title} details`}>
      <div className={art ? `np-art ${kind}` : 'np-art'} style={pictureBackground(art, title)} aria-hidden="true" />
      <div className="np-body">
        <div className="np-lbl">{label}</div>
        <div className="np-title">{title}</div>
        {children}
      </div>
      <div className="np-actions">{actions}</div>
    </section>
  );
}

export function ChannelListPage({ rows }) {
  const channels = useMemo(() => makeChannels(rows), [rows]);
  const [selected, setSelected] = useState(0);
  const [favourites, setFavourites] = useState(() => new Set(['c1']));
  const pending = useRef(0);
  const shownIndex = useRef(selected);
  shownIndex.current = selected;
  // Like the live screen: the keyboard selects a row after a short pause.
  const onFocus = useCallback((i) => {
    clearTimeout(pending.current);
    if (i !== shownIndex.current) pending.current = setTimeout(() => setSelected(i), 250);
  }, []);
  const onClick = useCallback((i) => {
    clearTimeout(pending.current);
    setSelected(i);
  }, []);
  const onToggle = useCallback(
    (id) => setFavourites((s) => (s.has(id) ? new Set([...s].filter((x) => x !== id)) : new Set([...s, id]))),
    [],
  );
  useEffect(() => {
    window.__gallery.select = (i) => setSelected(i);
    return () => clearTimeout(pending.current);
  }, []);
  const { visible, from, listRef, endRef, more } = useWindowedList(channels, selected);
  const shown = channels[selected] ?? channels[0];
  const name = shown ? TitleNormalizer.channelName(shown.name).name : '';
  return (
    <Frame view="live" title="Live TV" count={`${grouping.format(channels.length)} channels`}>
      <div className="lv">
        <GroupRail total={channels.length} unit="channels" allIcon="tv" />
        <div className="lv-pills">
          <GroupPills />
        </div>
        <ul className="lv-rows" aria-label="Channels" ref={listRef} data-window={visible.length}>
          {visible.map((channel, k) => (
            <ChannelRow
              key={channel.id}
              channel={channel}
              number={from + k + 1}
              selected={from + k === selected}
              favourite={favourites.has(channel.id)}
              distance={Math.min(4, Math.abs(from + k - selected))}
              onFocus={onFocus}
              onClick={onClick}
              onToggle={onToggle}
            />
          ))}
          {more ? <li className="list-more" aria-hidden="true" ref={endRef} /> : null}
        </ul>
        {shown ? (
          <Detail
            label={
              <>
                Now playing <span className="live-badge">LIVE</span>
              </>
            }
            title={name}
            art={shown.logo}
            kind="logo"
            actions={
              <>
                <button type="button" className="round np-play" aria-label={`Watch ${name} live`} title="Watch live">
                  <Icon name="play" size={18} fill />
                </button>
                <button type="button" className="round" aria-label="Add to favorites" title="Favorite" aria-pressed="false">
                  <Icon name="star" size={17} />
                </button>
                <button type="button" className="round" aria-label="TV guide and replay" title="TV guide and replay" aria-pressed="false">
                  <Icon name="replay" size={17} />
                </button>
              </>
            }
          >
            <p className="np-desc">
              {shown.onAir ?? 'An evening of programmes'}: a made-up description long enough to need more than one line
              in the detail panel, so that its clamping to three lines can be seen at every width of the window.
            </p>
            <ProgressBar pct={shown.progress} />
            <div className="np-times">
              <span>20:00</span>
              <span className="left">38 min left</span>
              <span>21:30</span>
            </div>
            <div className="np-next">Next · 21:30 Late News</div>
          </Detail>
        ) : null}
      </div>
    </Frame>
  );
}

export function PosterGridPage({ posters }) {
  const items = useMemo(() => makePosters(posters), [posters]);
  const [selected, setSelected] = useState(items[0]?.id);
  const [favourites, setFavourites] = useState(() => new Set(['p2']));
  const [epoch, setEpoch] = useState(0);
  const onToggle = useCallback(
    (id) => setFavourites((s) => (s.has(id) ? new Set([...s].filter((x) => x !== id)) : new Set([...s, id]))),
    [],
  );
  const onOpen = useCallback((item) => setSelected(item.id), []);
  useEffect(() => {
    // Mounts the grid afresh: the same items on new elements.
    window.__gallery.remountGrid = () => setEpoch((e) => e + 1);
  }, []);
  const { visible, listRef, endRef, more } = useWindowedList(items, -1, { grid: true });
  const shown = items.find((it) => it.id === selected) ?? items[0];
  const t = shown ? TitleNormalizer.titleName(shown.name) : null;
  return (
    <Frame view="movie" title="Movies" count={`${grouping.format(items.length)} titles`}>
      <div className="vv">
        <GroupRail total={items.length} unit="titles" allIcon="film" />
        <div className="vv-pills">
          <GroupPills />
        </div>
        <div key={epoch}>
          <div className="pgrid" ref={listRef} data-window={visible.length}>
            {visible.map((item, i) => (
              <PosterCell
                key={item.id}
                item={item}
                index={i}
                selected={item.id === selected}
                favourite={favourites.has(item.id)}
                onOpen={onOpen}
                onToggle={onToggle}
              />
            ))}
          </div>
          {more ? <div className="list-more" aria-hidden="true" ref={endRef} /> : null}
        </div>
        {shown ? (
          <section className="lv-detail np vv-detail" aria-label={`${t.title} details`}>
            <div className={shown.logo ? 'np-art poster' : 'np-art'} style={pictureBackground(shown.logo, shown.name)} aria-hidden="true" />
            <div className="np-body">
              <div className="np-lbl">Movie</div>
              <div className="np-title">{t.title}</div>
              <div className="vv-meta">
                {t.year ? <span>{t.year}</span> : null}
                {shown.rating ? <span>★ {shown.rating.toFixed(1)}</span> : null}
              </div>
              {shown.pct > 0 ? (
                <>
                  <ProgressBar pct={shown.pct} />
                  <div className="np-times">{shown.pct}% watched</div>
                </>
              ) : null}
            </div>
            <div className="np-actions">
              <button type="button" className="round np-play" aria-label="Play" title="Play">
                <Icon name="play" size={18} fill />
              </button>
              <button type="button" className="round" aria-label="Details" title="Details">
                <Icon name="next" size={17} />
              </button>
            </div>
          </section>
        ) : null}
      </div>
    </Frame>
  );
}
