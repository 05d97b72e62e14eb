import EmptyState from '../widgets/EmptyState.jsx';

// The film page's place: film, pct (its progress), favorite, onBack,
// onPlay(), onToggleFavorite().
export function FilmPage({ film, onBack }) {
  return (
    <EmptyState title={String(film.name ?? '')}>
      <button type="button" className="btn" onClick={onBack} autoFocus>
        Back
      </button>
    </EmptyState>
  );
}

// The series page's place: series, xtream (for its episodes), favorite,
// onBack, onPlayEpisode(episode), onToggleFavorite(), progressOf(episode)
// ({pct, updated} or none).
export function SeriesPage({ series, onBack }) {
  return (
    <EmptyState title={String(series.name ?? '')}>
      <button type="button" className="btn" onClick={onBack} autoFocus>
        Back
      </button>
    </EmptyState>
  );
}
