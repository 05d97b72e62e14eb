// The first screen: the three section tiles with their art and counts, the
// clock, and the shelves of what to watch next.
import { memo, useState } from 'react';
import { TitleNormalizer } from '../text/titleNormalizer.js';
import PosterCard from '../titles/PosterCard.jsx';
import { cssUrl, formatClock, pictureBackground } from '../widgets/artwork.js';
import Icon from '../widgets/Icon.jsx';
import Thumbnail from '../widgets/Thumbnail.jsx';
import ContinueCard from './ContinueCard.jsx';
import { featuredEntry, homeTiles } from './homeRules.js';
import Shelf, { ShelfHead } from './Shelf.jsx';
import { useNow } from './useNow.js';

const DATE = new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'short' });

// One picture of a tile; a picture that fails to load leaves the tile plain.
function TileArt({ logo, onError }) {
  return (
    <div className="hm-card-art">
      <img src={logo} alt="" decoding="async" onError={() => onError(logo)} />
    </div>
  );
}

// The Live TV tile's channel logos; one that fails to load is left out
// rather than shown as an empty square.
function TileLogos({ logos, onError }) {
  return (
    <div className={`hm-card-logos n${logos.length}`}>
      {logos.map((l) => (
        <span key={l} style={pictureBackground(l, l)}>
          <img src={l} alt="" style={{ display: 'none' }} onError={() => onError(l)} />
        </span>
      ))}
    </div>
  );
}

function Tile({ tile, logos, logo, playing, onOpen }) {
  // Pictures that failed to load: the tile shows (and is marked as having)
  // only those that are there.
  const [failed, setFailed] = useState(() => new Set());
  const fail = (l) => setFailed((before) => new Set(before).add(l));
  const shownLogos = logos ? logos.filter((l) => !failed.has(l) && cssUrl(l)) : [];
  const shownArt = !logos && logo && !failed.has(logo) && cssUrl(logo) ? logo : null;
  const hasArt = shownLogos.length > 0 || shownArt !== null;
  return (
    <button
      type="button"
      className={hasArt ? 'hm-card has-art' : 'hm-card'}
      data-focus-id={`tile:${tile.id}`}
      data-initial-focus={tile.id === 'live' ? '' : undefined}
      aria-label={`${tile.label}, ${tile.sub}`}
      onClick={() => onOpen?.(tile.id)}
    >
      {shownLogos.length ? <TileLogos logos={shownLogos} onError={fail} /> : null}
      {shownArt ? <TileArt logo={shownArt} onError={fail} /> : null}
      {playing ? (
        <span className="hm-card-tag playing" dir="auto">
          <Icon name="play" size={10} fill />
          {playing}
        </span>
      ) : tile.extra ? (
        <span className="hm-card-meta">
          <Icon name="star" size={12} />
          {tile.extra}
        </span>
      ) : null}
      <span className="hm-card-icon">
        <Icon name={tile.icon} size={26} />
      </span>
      <span className="hm-card-label">{tile.label}</span>
      <span className="hm-card-sub">{tile.sub}</span>
      <span className="hm-card-bar" aria-hidden="true" />
    </button>
  );
}

const FavouriteChip = memo(function FavouriteChip({ channel, onPlay }) {
  const name = TitleNormalizer.channelName(channel.name).name;
  return (
    <button
      type="button"
      className="hm-fav"
      data-focus-id={`fav:${channel.id}`}
      title={name !== channel.name ? channel.name : undefined}
      onClick={() => onPlay?.(channel)}
    >
      <Thumbnail item={channel} kind="logo" />
      <span className="hm-fav-name" dir="auto">
        {name}
      </span>
    </button>
  );
});

// The first films or series of the catalogue; a press opens the page.
function PosterShelf({ title, items, onMore, onOpen }) {
  if (!items.length) return null;
  return (
    <section className="hm-section">
      <ShelfHead title={title} onMore={onMore} />
      <Shelf kind="poster">
        {items.map((item) => (
          <PosterCard key={item.id} item={item} focusId={`home:${item.id}`} onOpen={onOpen} />
        ))}
      </Shelf>
    </section>
  );
}

function Clock() {
  const now = useNow(30000);
  return (
    <div className="hm-clock" role="group" aria-label="Current time">
      <div className="hm-clock-time">{formatClock(now)}</div>
      <div className="hm-clock-date">{DATE.format(new Date(now))}</div>
    </div>
  );
}

export default function HomeScreen({
  counts,
  art,
  loading,
  continueWatching,
  favoriteChannels,
  newMovies,
  newSeries,
  onOpenSection,
  onPlayChannel,
  onOpenItem,
}) {
  const resume = continueWatching ?? [];
  const favourites = favoriteChannels ?? [];
  const movies = newMovies ?? [];
  const series = newSeries ?? [];
  const featured = featuredEntry(resume);
  const featuredType = featured?.item?.type;
  const playing = featured ? TitleNormalizer.titleName(featured.name).title : undefined;
  const tiles = homeTiles(counts, loading, favourites.length);
  const openEntry = (entry) => (entry.item ? onOpenItem?.(entry.item) : onOpenSection?.('series'));
  const backdrop = featured ? cssUrl(featured.item.logo) : null;

  return (
    <div className="home">
      {backdrop ? <div className="hm-backdrop" style={{ backgroundImage: backdrop }} aria-hidden="true" /> : null}
      <div className="hm-hero">
        <div className="hm-cards">
          {tiles.map((tile) => (
            <Tile
              key={tile.id}
              tile={tile}
              logos={tile.id === 'live' ? (art?.live ?? []).slice(0, 4) : undefined}
              logo={featuredType === tile.id ? featured.item.logo : art?.[tile.id]}
              playing={featuredType === tile.id ? playing : undefined}
              onOpen={onOpenSection}
            />
          ))}
        </div>
        <Clock />
      </div>
      {resume.length ? (
        <section className="hm-section">
          <ShelfHead title="Continue watching" />
          <Shelf kind="resume">
            {resume.map((entry) => (
              <ContinueCard key={entry.key} entry={entry} onOpen={openEntry} />
            ))}
          </Shelf>
        </section>
      ) : null}
      {favourites.length ? (
        <section className="hm-section">
          <ShelfHead title="Favorite channels" />
          <Shelf kind="chip">
            {favourites.map((channel) => (
              <FavouriteChip key={channel.id} channel={channel} onPlay={onPlayChannel} />
            ))}
          </Shelf>
        </section>
      ) : null}
      <PosterShelf title="Movies" items={movies} onMore={() => onOpenSection?.('movie')} onOpen={onOpenItem} />
      <PosterShelf title="Series" items={series} onMore={() => onOpenSection?.('series')} onOpen={onOpenItem} />
    </div>
  );
}
