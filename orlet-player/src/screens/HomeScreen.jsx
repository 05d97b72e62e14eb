import HomeScreen from '../home/HomeScreen.jsx';

// The home screen as the app shell places it (its prop names).
export default function ShellHomeScreen({ favChannels, films, series, ...rest }) {
  return <HomeScreen {...rest} favoriteChannels={favChannels} newMovies={films} newSeries={series} />;
}
