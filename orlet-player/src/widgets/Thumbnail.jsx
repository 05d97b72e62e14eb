import { useState } from 'react';
import { TitleNormalizer } from '../text/titleNormalizer.js';
import { generatedArtwork, posterSize } from './artwork.js';
import Icon from './Icon.jsx';

// What a channel without a usable logo shows: its initials in its artwork's
// accent colour, or the TV icon when the name has none.
export function LogoInitials({ name, iconSize = 20 }) {
  const initials = TitleNormalizer.initials(name);
  return initials ? <span style={{ color: generatedArtwork(name).accent }}>{initials}</span> : <Icon name="tv" size={iconSize} />;
}

// The picture of a catalogue item: the provider's picture at a suitable
// size, the picture as given when that size fails, and generated artwork
// when there is no picture or it fails too. Kinds: "logo" (square channel
// logos) and "poster" (films and series, 2:3).
export default function Thumbnail({ item, kind = 'logo', label = true }) {
  const [failed, setFailed] = useState(null);
  const name = item?.name ?? '';
  const logo = item?.logo;
  if (logo && logo !== failed) {
    let src = posterSize(logo, kind === 'logo' ? 185 : 342);
    if (src === failed) src = logo;
    return (
      <img
        className={`thumb ${kind}`}
        src={src}
        alt=""
        loading="lazy"
        decoding="async"
        onError={() => setFailed(src)}
      />
    );
  }
  const art = generatedArtwork(name);
  let inside;
  if (kind === 'logo') {
    inside = <LogoInitials name={name} />;
  } else if (label) {
    inside = <span className="art-title">{name}</span>;
  } else {
    const initials = TitleNormalizer.initials(name);
    inside = initials ? (
      <span className="art-initial" style={{ color: art.accent }}>
        {initials}
      </span>
    ) : (
      <Icon name="film" size={44} />
    );
  }
  return (
    <div className={`thumb ${kind} art`} aria-hidden="true" style={{ background: art.background }}>
      {inside}
    </div>
  );
}
