import MoviePage from '../titles/MoviePage.jsx';
import TitlePage from '../titles/SeriesPage.jsx';
import { warmVideo } from '../player/helperUrls.js';

// The film and series pages as the app shell places them (its prop names).
export function FilmPage({ film, pct, favorite, onBack, onPlay, onToggleFavorite }) {
  return (
    <MoviePage
      film={film}
      percentage={pct}
      favourite={favorite}
      onBack={onBack}
      onPlay={onPlay}
      onToggleFav={onToggleFavorite}
      warmVideo={warmVideo}
    />
  );
}

export function SeriesPage({ series, xtream, favorite, onBack, onPlayEpisode, onToggleFavorite, progressOf }) {
  return (
    <TitlePage
      series={series}
      xtream={xtream}
      favourite={favorite}
      onBack={onBack}
      onPlay={onPlayEpisode}
      onToggleFav={onToggleFavorite}
      episodeProgress={progressOf}
      warmVideo={warmVideo}
    />
  );
}
