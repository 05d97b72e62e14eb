import EmptyState from '../widgets/EmptyState.jsx';

// The home screen's place. The app shell passes: counts {live, movie,
// series}; art {live: logos, movie, series} for the section tiles;
// loading {movie, series} (percentages of those parts, when loading);
// continueWatching (entries {key, name, pct, item}); favChannels; films and
// series (the first 12 of each part); onOpenSection(id), onPlayChannel
// (channel), onOpenItem(item).
export default function HomeScreen({ counts }) {
  return (
    <EmptyState
      title="Home"
      text={`${counts.live.toLocaleString()} channels, ${counts.movie.toLocaleString()} films and ${counts.series.toLocaleString()} series in this playlist.`}
    />
  );
}
