import LiveTvScreen from '../live/LiveTvScreen.jsx';

// The live TV screen as the app shell places it (its prop names); the
// favourite channels are the same screen without groups (`hideGroups`).
export default function ShellLiveTvScreen({
  group,
  onGroup,
  total,
  guide,
  epgUrl,
  hideGroups,
  onPlayCatchup,
  onToggleFavorite,
  ...rest
}) {
  return (
    <LiveTvScreen
      {...rest}
      category={group}
      onCategory={onGroup}
      totalChannels={hideGroups ? undefined : total}
      groupCounts={hideGroups ? undefined : rest.groupCounts}
      epg={guide}
      guideUrl={epgUrl}
      showGroups={!hideGroups}
      onCatchup={onPlayCatchup}
      onToggleFav={onToggleFavorite}
    />
  );
}
