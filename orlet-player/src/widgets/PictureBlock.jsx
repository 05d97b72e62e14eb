import { useState } from 'react';
import { cssUrl, generatedArtwork } from './artwork.js';
import { LogoInitials } from './Thumbnail.jsx';

// A block that shows a channel's logo as its background (the live detail
// pane); without a logo, the channel's generated artwork; when the logo fails
// to load, the same artwork with initials that the channel's thumbnail shows. A background
// picture reports no failure: an undisplayed image of the same address,
// which the browser fetches once for both, does.
export default function PictureBlock({ className, picture, name, iconSize }) {
  const [failed, setFailed] = useState(null);
  const image = picture !== failed ? cssUrl(picture) : null;
  if (image) {
    return (
      <div className={`${className} logo`} style={{ backgroundImage: image }} aria-hidden="true">
        <img key={picture} src={picture} alt="" style={{ display: 'none' }} onError={() => setFailed(picture)} />
      </div>
    );
  }
  if (!picture || picture !== failed) {
    return <div className={className} style={{ background: generatedArtwork(name).background }} aria-hidden="true" />;
  }
  return (
    <div className={`${className} art`} style={{ background: generatedArtwork(name).background }} aria-hidden="true">
      <LogoInitials name={name} iconSize={iconSize} />
    </div>
  );
}
