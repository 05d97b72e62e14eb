import { useEffect } from 'react';
import { isBackKey } from '../navigation/SpatialNavigator.js';
import Icon from '../widgets/Icon.jsx';

// The player's place in the page. The app shell opens it for every play
// request with: url, title (the request's label, else its title), subtitle,
// art, live, startAt; for live channels nowNext ({now, next} programmes) and
// onPrev/onNext (zapping); for films and episodes onlineSubtitles ({account,
// title, tmdb}, for the online subtitle search); onProgress(position,
// duration) in seconds; and onClose. Until the player is built it shows what
// would play and closes with its button or a back key.
export default function PlayerScreen({ url, title, subtitle, live, onClose }) {
  useEffect(() => {
    // The player sees keys before the rest of the page.
    const onKey = (event) => {
      if (!isBackKey(event) && event.key !== 'Backspace') return;
      event.preventDefault();
      event.stopImmediatePropagation();
      onClose();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onClose]);

  return (
    <div className="player" role="dialog" aria-modal="true" aria-label="Player" data-url={url}>
      <div className="player-top">
        <div className="player-heading">
          <div className="player-title">{title}</div>
          {subtitle ? <div className="pb-sub">{subtitle}</div> : null}
        </div>
        <button type="button" className="round" aria-label="Close" title="Close" onClick={onClose} autoFocus>
          <Icon name="x" size={18} />
        </button>
      </div>
      <div className="player-msg">{live ? 'Live channel' : 'Video'}: the player is not part of this build yet.</div>
    </div>
  );
}
