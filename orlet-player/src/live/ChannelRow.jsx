// One channel of the live list: its number (a play mark on the shown
// channel), logo, cleaned name, tags, the programme on air with its
// progress, and the favourite star beside it.
import { memo } from 'react';
import { TitleNormalizer } from '../text/titleNormalizer.js';
import FavouriteButton from '../widgets/FavouriteButton.jsx';
import Icon from '../widgets/Icon.jsx';
import Thumbnail from '../widgets/Thumbnail.jsx';
import { isQualityTag } from './liveRules.js';

function ChannelRow({ channel, number, selected, favourite, prefix, programme, progress, distance, controller, onToggleFav }) {
  const c = TitleNormalizer.channelName(channel.name, prefix);
  const onAir = programme?.title;
  const catchup = Boolean(channel.catchupDays);
  let label = c.name;
  if (programme) label += `, now: ${programme.title}`;
  if (selected) label += '. Press again to watch';
  return (
    <li className={`lv-row d${distance}`}>
      <button
        type="button"
        className={selected ? 'lv-ch sel' : 'lv-ch'}
        data-focus-id={`ch:${channel.id}`}
        data-initial-focus={selected ? '' : undefined}
        aria-current={selected ? 'true' : undefined}
        aria-label={label}
        onFocus={(e) => controller.focus(channel, e.currentTarget, number - 1)}
        onBlur={(e) => controller.blur(channel, e.currentTarget, e.relatedTarget)}
        onClick={() => controller.click(channel)}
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
          <span className="lv-nm" dir="auto">
            {c.name}
          </span>
          {c.tag || c.quality || catchup || programme ? (
            <span className="chips">
              {c.tag ? <span className="chip">{c.tag}</span> : null}
              {c.quality ? <span className={isQualityTag(c.quality) ? 'chip q uhd' : 'chip q'}>{c.quality}</span> : null}
              {programme ? <span className="chip">EPG</span> : null}
              {catchup ? (
                <span className="lv-rp" title="Replay available">
                  <Icon name="replay" size={14} />
                </span>
              ) : null}
              {programme ? (
                <span className="lv-on" dir="auto">
                  {onAir}
                </span>
              ) : null}
            </span>
          ) : null}
          {programme ? (
            <span className="lv-bar">
              <span style={{ width: `${progress}%` }} />
            </span>
          ) : null}
        </span>
      </button>
      <FavouriteButton on={favourite} onClick={() => onToggleFav?.(channel.id)} />
    </li>
  );
}

export default memo(ChannelRow);
