import EmptyState from '../widgets/EmptyState.jsx';

// The live TV screen's place. The app shell passes: categories (type live;
// none and hideGroups in Favorites), group (the effective group),
// onGroup(id), groupCounts (Map category id → channels), total, channels
// (filtered), guide (Map guide id → programmes), favorites (item ids),
// selectedId, searching, xtream (the client, for episodes and catch-up),
// epgUrl, onSelect(id), onPlay(channel), onPlayCatchup(channel, programme),
// onToggleFavorite(id), onOpenSettings().
export default function LiveTvScreen({ channels, hideGroups }) {
  if (hideGroups) return null;
  return <EmptyState title="Live TV" text={`${channels.length.toLocaleString()} channels in this view.`} />;
}
