// The player's bars, loader, toast and menu over a blank video, as the
// player lays them out.
import Icon from '../../orlet-player/src/widgets/Icon.jsx';
import LoadingMark from '../../orlet-player/src/widgets/LoadingMark.jsx';
import { pictureBackground } from '../../orlet-player/src/widgets/artwork.js';

const round = (label, icon, extra = {}) => (
  <button type="button" aria-label={label} title={label} {...extra}>
    <Icon name={icon} size={20} fill={icon === 'play'} />
  </button>
);

export default function PlayerPage({ part }) {
  return (
    <div className={`player subs-m subs-shadow${part === 'idle' ? ' idle' : ''}`}>
      <video data-started="" muted />
      {part === 'loader' ? (
        <div className="player-loader">
          <div className="player-loader-art" style={pictureBackground(undefined, 'Night Empire')} />
          <div className="player-loader-body">
            <LoadingMark pct={37} />
            <div className="player-loader-title">Night Empire</div>
          </div>
        </div>
      ) : null}
      <div className="player-top">
        <button type="button" className="round" aria-label="Back">
          <Icon name="back" size={20} />
        </button>
        <div className="player-heading">
          <div className="player-title">The River of Paper and the Long Way Home</div>
        </div>
        <span className="player-clock">20:45</span>
      </div>
      {part === 'error' ? <p className="player-msg error">This stream could not be played.</p> : null}
      <div className="player-osd">Volume 40%</div>
      <div className="player-bottom">
        <input type="range" className="scrub" min="0" max="100" defaultValue="37" style={{ '--fill': '37%' }} aria-label="Seek" />
        <div className="control-row">
          <div className="pb-info">
            <div className="pb-title">The River of Paper and the Long Way Home</div>
            <div className="pb-sub">S1 E2 · The Harbour</div>
            <div className="pb-time">
              0:42:10 / 1:52:00 <span className="live-badge">LIVE</span>
            </div>
          </div>
          <div className="controls">
            {round('Back 10 seconds', 'rewind')}
            {round('Pause', 'play', { className: 'big' })}
            {round('Forward 10 seconds', 'forward')}
          </div>
          <div className="side-controls">
            <div className="volume">
              {round('Mute', 'volume')}
              <input type="range" min="0" max="1" step="0.05" defaultValue="0.4" style={{ '--fill': '40%' }} aria-label="Volume" data-nav-skip="" />
            </div>
            {round('Picture in picture', 'pip')}
            {round('Subtitles', 'subtitles', { className: 'on' })}
            {round('Playback settings', 'settings', { className: part === 'menu' ? 'on' : undefined })}
            {round('Full screen', 'expand')}
          </div>
        </div>
      </div>
      {part === 'menu' ? (
        <div className="player-menu" role="dialog" aria-label="Playback settings">
          <div className="menu-group">
            <div className="menu-title">Audio</div>
            <div className="menu-pills">
              <button type="button" className="active">
                English
              </button>
              <button type="button">Français</button>
            </div>
          </div>
          <div className="menu-group">
            <div className="menu-title">Subtitle timing</div>
            <div className="menu-pills">
              <button type="button">−0.5 s</button>
              <span className="menu-value">+1.0 s</span>
              <button type="button">+0.5 s</button>
            </div>
            <p className="menu-note">Moves the subtitles earlier or later.</p>
          </div>
          <div className="menu-group">
            <div className="menu-title">Online subtitles</div>
            <div className="menu-hits">
              <button type="button" className="menu-hit active">
                The.River.of.Paper.2019.1080p <small>English · 12,034 downloads</small>
              </button>
              <button type="button" className="menu-hit" disabled>
                The.River.of.Paper.2019.720p <small>English · 4,210 downloads</small>
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
