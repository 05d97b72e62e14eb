import CatalogueScreen from '../titles/CatalogueScreen.jsx';
import TitleGrid from '../titles/PosterGrid.jsx';

// The films and series screen as the app shell places it (its prop names).
export default function ShellCatalogueScreen({ group, onGroup, progressOf, onToggleFavorite, ...rest }) {
  return <CatalogueScreen {...rest} category={group} onCategory={onGroup} progress={progressOf} onToggleFav={onToggleFavorite} />;
}

// The favourite films and series: the grid alone, a press opens the page.
export function PosterGrid({ items, favorites, progressOf, onToggleFavorite, onOpen }) {
  return <TitleGrid items={items} favorites={favorites} progress={progressOf} onOpen={onOpen} onToggleFav={onToggleFavorite} />;
}
