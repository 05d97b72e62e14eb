// A film's or series' poster with its cleaned title, year, rating and chips.
import { memo } from 'react';
import ProgressBar from '../widgets/ProgressBar.jsx';
import Thumbnail from '../widgets/Thumbnail.jsx';
import { titleFacts } from './titleFacts.js';

function PosterCard({ item, percentage, focusId, initial, onOpen }) {
  const t = titleFacts(item);
  const label = [t.title, t.year, t.rating ? `rated ${t.rating}` : undefined].filter(Boolean).join(', ');
  return (
    <button
      type="button"
      className="pcard"
      data-focus-id={focusId}
      data-initial-focus={initial ? '' : undefined}
      aria-label={label}
      title={t.title !== t.raw ? t.raw : undefined}
      onClick={() => onOpen?.(item)}
    >
      <div className="pcard-art">
        <Thumbnail item={item} kind="poster" label={false} />
        {percentage > 0 ? <ProgressBar pct={percentage} /> : null}
      </div>
      <div className="pcard-title" dir="auto">
        {t.title}
      </div>
      <div className="pcard-meta">
        {t.year ? <span>{t.year}</span> : null}
        {t.rating ? (
          <span className="pcard-rating">
            <span className="pcard-star" aria-hidden="true">
              ★
            </span>
            {t.rating}
          </span>
        ) : null}
        {t.chips.map((c) => (
          <span key={c.className} className={c.className}>
            {c.text}
          </span>
        ))}
      </div>
    </button>
  );
}

export default memo(PosterCard);
