// Poster cards and channel rows as the screens draw them, for the gallery.
import { memo } from 'react';
import { TitleNormalizer } from '../../orlet-player/src/text/titleNormalizer.js';
import FavouriteButton from '../../orlet-player/src/widgets/FavouriteButton.jsx';
import Icon from '../../orlet-player/src/widgets/Icon.jsx';
import ProgressBar from '../../orlet-player/src/widgets/ProgressBar.jsx';
import Thumbnail from '../../orlet-player/src/widgets/Thumbnail.jsx';

const isUhd = (q) => q === '4K' || q === '8K' || q === 'UHD';

export const PosterCard = memo(function PosterCard({ item, focusId, initial, onOpen }) {
  const t = TitleNormalizer.titleName(item.name);
  return (
    <button
      type="button"
      className="pcard"
      data-focus-id={focusId}
      data-initial-focus={initial ? '' : undefined}
      aria-label={[t.title, t.year, item.rating ? `rated ${item.rating.toFixed(1)}` : null].filter(Boolean).join(', ')}
      title={t.title !== item.name ? item.name : undefined}
      onClick={() => onOpen?.(item)}
    >
      <div className="pcard-art">
        <Thumbnail item={item} kind="poster" label={false} />
        {item.pct > 0 ? <ProgressBar pct={item.pct} /> : null}
      </div>
      <div className="pcard-title">{t.title}</div>
      <div className="pcard-meta">
        {t.year ? <span>{t.year}</span> : null}
        {item.rating ? (
          <span className="pcard-rating">
            <span className="pcard-star" aria-hidden="true">
              ★
            </span>
            {item.rating.toFixed(1)}
          </span>
        ) : null}
        {t.quality ? <span className={isUhd(t.quality) ? 'chip q uhd' : 'chip q'}>{t.quality}</span> : null}
      </div>
    </button>
  );
});

export const PosterCell = memo(function PosterCell({ item, index, selected, favourite, onOpen, onToggle }) {
  return (
    <div className={selected ? 'pgrid-cell sel' : 'pgrid-cell'}>
      <PosterCard item={item} focusId={`it:${item.id}`} initial={index === 0} onOpen={onOpen} />
      <FavouriteButton on={favourite} onClick={() => onToggle(item.id)} />
    </div>
  );
});

export const ChannelRow = memo(function ChannelRow({ channel, number, selected, favourite, distance, onFocus, onClick, onToggle }) {
  const c = TitleNormalizer.channelName(channel.name);
  return (
    <li className={`lv-row d${distance}`}>
      <button
        type="button"
        className={selected ? 'lv-ch sel' : 'lv-ch'}
        data-focus-id={`ch:${channel.id}`}
        data-initial-focus={selected ? '' : undefined}
        aria-current={selected ? 'true' : undefined}
        aria-label={`${c.name}${channel.onAir ? `, now: ${channel.onAir}` : ''}${selected ? '. Press again to watch' : ''}`}
        onFocus={() => onFocus(number - 1)}
        onClick={() => onClick(number - 1)}
      >
        {selected ? (
          <span className="lv-num play">
            <Icon name="play" size={12} fill />
          </span>
        ) : (
          <span className="lv-num">{number}</span>
        )}
        <Thumbnail item={channel} kind="logo" />
        <span className="lv-tx">
          <span className="lv-nm">{c.name}</span>
          {c.tag || c.quality || channel.catchup || channel.onAir ? (
            <span className="chips">
              {c.tag ? <span className="chip">{c.tag}</span> : null}
              {c.quality ? <span className={isUhd(c.quality) ? 'chip q uhd' : 'chip q'}>{c.quality}</span> : null}
              {channel.onAir ? <span className="chip">EPG</span> : null}
              {channel.catchup ? (
                <span className="lv-rp" title="Replay available">
                  <Icon name="replay" size={14} />
                </span>
              ) : null}
              {channel.onAir ? <span className="lv-on">{channel.onAir}</span> : null}
            </span>
          ) : null}
          {channel.onAir ? (
            <span className="lv-bar">
              <span style={{ width: `${channel.progress}%` }} />
            </span>
          ) : null}
        </span>
      </button>
      <FavouriteButton on={favourite} onClick={() => onToggle(channel.id)} />
    </li>
  );
});
