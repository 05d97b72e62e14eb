// A film's page: title, year, rating, how much was watched, play or resume,
// and the favourite star. Opening it warms the film's first and last bytes
// in the helper, so that playing starts sooner.
import { useEffect, useRef } from 'react';
import Icon from '../widgets/Icon.jsx';
import ProgressBar from '../widgets/ProgressBar.jsx';
import Thumbnail from '../widgets/Thumbnail.jsx';
import DetailPage, { DetailHeading } from './DetailPage.jsx';
import { titleFacts } from './titleFacts.js';
import { placeFocus } from '../navigation/SpatialNavigator.js';

export function FavouriteGhost({ on, onClick }) {
  return (
    <button type="button" className={on ? 'btn ghost on' : 'btn ghost'} aria-pressed={Boolean(on)} onClick={onClick}>
      <Icon name="star" size={16} fill={Boolean(on)} />
      {on ? 'Favorited' : 'Favorite'}
    </button>
  );
}

export default function MoviePage({ film, percentage, favourite, onBack, onPlay, onToggleFav, warmVideo }) {
  const facts = titleFacts(film);
  const primary = useRef(null);

  useEffect(() => {
    if (primary.current) placeFocus(primary.current, { scroll: true });
  }, []);

  useEffect(() => {
    if (film.url) warmVideo?.(film.url);
    // Only a new address is worth warming.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [film.url]);

  const resume = percentage !== undefined && percentage !== null && percentage !== 0;
  return (
    <DetailPage name={film.name} art={film.logo} onBack={onBack} poster={<Thumbnail item={film} kind="poster" />}>
      <div className="eyebrow">Movie</div>
      <DetailHeading facts={facts} />
      {facts.rating ? (
        <div className="facts">
          <span>
            Rating <b>★ {facts.rating}</b>
          </span>
        </div>
      ) : null}
      {percentage > 0 ? <ProgressBar pct={percentage} /> : null}
      <div className="row">
        <button type="button" className="btn primary" ref={primary} onClick={() => onPlay?.(film)}>
          <Icon name="play" size={16} fill />
          {resume ? 'Resume' : 'Play'}
        </button>
        <FavouriteGhost on={favourite} onClick={() => onToggleFav?.(film.id)} />
      </div>
    </DetailPage>
  );
}
