import EmptyState from '../widgets/EmptyState.jsx';

// The films and series screen's place. The app shell passes: kind ("movie"
// or "series"), categories (of that type), group (effective), onGroup(id),
// items (filtered), favorites, progressOf(id) (percentage or none),
// onToggleFavorite(id), onOpen(item), onPlay(film). It is created afresh
// when the view changes between films and series.
export default function CatalogueScreen({ kind, items }) {
  return (
    <EmptyState
      title={kind === 'movie' ? 'Movies' : 'Series'}
      text={`${items.length.toLocaleString()} ${kind === 'movie' ? 'films' : 'series'} in this view.`}
    />
  );
}

// The poster grid of films and series (also Favorites): items, favorites,
// progressOf, onToggleFavorite, onOpen, onPlay.
export function PosterGrid({ items }) {
  return <p className="muted">{items.length.toLocaleString()} favourite films and series.</p>;
}
