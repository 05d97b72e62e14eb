// A card of the continue-watching shelf: the poster, the title (with the
// episode for a series) and how much was watched.
import { memo } from 'react';
import { TitleNormalizer } from '../text/titleNormalizer.js';
import ProgressBar from '../widgets/ProgressBar.jsx';
import Thumbnail from '../widgets/Thumbnail.jsx';
import { splitEpisodeName } from './homeRules.js';

function ContinueCard({ entry, onOpen }) {
  const { series, mark } = splitEpisodeName(entry.name);
  const title = TitleNormalizer.titleName(series ?? entry.name).title;
  let label = title;
  if (mark) label += `, ${mark}`;
  label += `, ${entry.pct}% watched`;
  let tooltip;
  if (!entry.item) tooltip = 'Open the series to resume this episode';
  else if (title !== entry.name) tooltip = entry.name;
  return (
    <button
      type="button"
      className="hm-resume"
      data-focus-id={`cw:${entry.key}`}
      aria-label={label}
      title={tooltip}
      onClick={() => onOpen?.(entry)}
    >
      <div className="hm-resume-thumb">
        <Thumbnail item={entry.item ?? { name: entry.name }} kind="poster" label={false} />
      </div>
      <div className="hm-resume-text">
        <div className="hm-resume-title" dir="auto">
          {title}
        </div>
        <div className="hm-resume-meta">
          <ProgressBar pct={entry.pct} className="hm-resume-bar" />
          <span>
            {mark ? `${mark} · ` : ''}
            {entry.pct}% watched
          </span>
        </div>
      </div>
    </button>
  );
}

export default memo(ContinueCard);
