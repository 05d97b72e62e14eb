// The detail pane of the shown channel: the programme on air with its times
// and the next one, or the TV guide of the last day and the next twelve
// hours with replay of past programmes where the channel can catch up.
import { memo, useLayoutEffect, useRef } from 'react';
import { TitleNormalizer } from '../text/titleNormalizer.js';
import { formatClock } from '../widgets/artwork.js';
import Icon from '../widgets/Icon.jsx';
import PictureBlock from '../widgets/PictureBlock.jsx';
import ProgressBar from '../widgets/ProgressBar.jsx';
import { guideWindow, programmeProgress, programmeState, timeLeftText } from './liveRules.js';
import { placeFocus } from '../navigation/SpatialNavigator.js';

const LIVE = <span className="live-badge">LIVE</span>;

// The round favourite button of a detail pane (live TV, films and series).
export function PaneFavourite({ on, onClick }) {
  return (
    <button
      type="button"
      className={on ? 'round on fav-on' : 'round'}
      aria-pressed={Boolean(on)}
      aria-label={on ? 'Remove from favorites' : 'Add to favorites'}
      title="Favorite"
      onClick={onClick}
    >
      <Icon name="star" size={17} fill={Boolean(on)} />
    </button>
  );
}

function Guide({ name, channelId, guide, now, catchup, onWatch, onReplay }) {
  const listRef = useRef(null);

  // On opening: the list shows the programme on air with two before it, and
  // the focus goes to the first replay button in view, so the arrows go on
  // from what the user sees.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const items = [...list.children];
    let anchor = items.findIndex((li) => li.classList.contains('lv-on-air'));
    if (anchor < 0) anchor = items.findIndex((li) => !li.classList.contains('past'));
    if (anchor < 0) anchor = items.length - 1;
    const topIndex = Math.max(0, anchor - 2);
    const padding = parseFloat(getComputedStyle(list).paddingTop) || 0;
    list.scrollTop = items[topIndex].offsetTop - list.offsetTop - padding;
    const inView = items.slice(topIndex).find((li) => li.classList.contains('past') && li.querySelector('button'));
    // Without replay buttons: the first button (the one on air), never a
    // past item out of view.
    const target =
      inView?.querySelector('button') ??
      list.querySelector('li.past button') ??
      list.querySelector('button') ??
      list.querySelector('li[tabindex]');
    if (target) placeFocus(target);
    // The channel or the window's length: what the user sees changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [channelId, guide.length]);

  return (
    <ul className="lv-guide" aria-label={`${name} TV guide`} ref={listRef}>
      {guide.map((p) => {
        const state = programmeState(p, now);
        let action = null;
        if (state === 'on-air') {
          action = (
            <button type="button" className="btn ghost small-btn" onClick={onWatch}>
              {LIVE} Watch
            </button>
          );
        } else if (state === 'past' && catchup) {
          action = (
            <button type="button" className="btn ghost small-btn" onClick={() => onReplay(p)}>
              <Icon name="replay" size={14} /> Replay
            </button>
          );
        }
        return (
          <li
            key={`${p.start}:${p.stop}:${p.title}`}
            className={state === 'on-air' ? 'lv-on-air' : state === 'past' ? 'past' : undefined}
            tabIndex={action ? undefined : 0}
          >
            <span className="lv-time">{formatClock(p.start)}</span>
            <span className="lv-ptitle" dir="auto" title={p.title}>
              {p.title}
            </span>
            {action}
          </li>
        );
      })}
    </ul>
  );
}

function ChannelDetail({
  channel,
  prefix,
  favourite,
  now,
  programmes,
  canCatchUp,
  guideHint,
  guideOpen,
  onToggleGuide,
  onPlay,
  onCatchup,
  onToggleFav,
  onOpenSettings,
}) {
  const name = TitleNormalizer.channelName(channel.name, prefix).name;
  const guide = guideWindow(programmes, now);
  const open = guideOpen && guide.length > 0;
  const { now: onAir, next } = TitleNormalizer.programmeNowNext(programmes, now);
  const watch = () => onPlay?.(channel);

  let body;
  if (open) {
    body = (
      <Guide
        name={name}
        channelId={channel.id}
        guide={guide}
        now={now}
        catchup={canCatchUp}
        onWatch={watch}
        onReplay={(p) => onCatchup?.(channel, p)}
      />
    );
  } else if (onAir) {
    body = (
      <div className="np-body">
        <div className="np-lbl">Now playing {LIVE}</div>
        <div className="np-title" dir="auto">
          {onAir.title}
        </div>
        {onAir.desc ? (
          <p className="np-desc" dir="auto">
            {onAir.desc}
          </p>
        ) : null}
        <ProgressBar pct={programmeProgress(onAir, now)} />
        <div className="np-times">
          <span>{formatClock(onAir.start)}</span>
          <span className="left">{timeLeftText(onAir.stop - now)}</span>
          <span>{formatClock(onAir.stop)}</span>
        </div>
        {next ? (
          <div className="np-next" dir="auto">
            Next · {formatClock(next.start)} {next.title}
          </div>
        ) : null}
      </div>
    );
  } else {
    body = (
      <div className="np-body">
        <div className="np-lbl">Now playing {LIVE}</div>
        <div className="np-title" dir="auto">
          {name}
        </div>
        <p className="np-desc">No programme info for this channel.</p>
        {guideHint ? (
          <button type="button" className="link np-hint" onClick={onOpenSettings}>
            Add a TV guide link in Settings <Icon name="next" size={13} />
          </button>
        ) : null}
      </div>
    );
  }

  const guideLabel = canCatchUp ? 'TV guide and replay' : 'TV guide';
  return (
    <section className={open ? 'lv-detail np guide-open' : 'lv-detail np'} aria-label={`${name} details`}>
      <PictureBlock className="np-art" picture={channel.logo} name={channel.name} iconSize={44} />
      {body}
      <div className="np-actions">
        <button type="button" className="round np-play" aria-label={`Watch ${name} live`} title="Watch live" onClick={watch}>
          <Icon name="play" size={18} fill />
        </button>
        <PaneFavourite on={favourite} onClick={() => onToggleFav?.(channel.id)} />
        {guide.length > 0 ? (
          <button
            type="button"
            className={open ? 'round on' : 'round'}
            aria-pressed={open}
            aria-label={guideLabel}
            title={guideLabel}
            onClick={onToggleGuide}
          >
            <Icon name={canCatchUp ? 'replay' : 'series'} size={17} />
          </button>
        ) : null}
      </div>
    </section>
  );
}

export default memo(ChannelDetail);
