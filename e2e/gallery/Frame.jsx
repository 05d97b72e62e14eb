// The signed-in frame as the screens will use it: the rail, the top bar and
// the notice bar around a page of the gallery.
import Icon from '../../orlet-player/src/widgets/Icon.jsx';
import Wordmark from '../../orlet-player/src/widgets/Wordmark.jsx';
import { formatClock } from '../../orlet-player/src/widgets/artwork.js';

const SECTIONS = [
  ['home', 'Home', 'home'],
  ['live', 'Live TV', 'tv'],
  ['movie', 'Movies', 'film'],
  ['series', 'Series', 'series'],
  ['favorites', 'Favorites', 'star'],
  ['settings', 'Settings', 'settings'],
];

export default function Frame({ view, title, count, children, onBack }) {
  return (
    <div className={`app app-${view}`}>
      <nav className="rail" aria-label="Main" data-nav-group="rail">
        {SECTIONS.map(([id, label, icon]) => (
          <button
            key={id}
            type="button"
            className={id === view ? 'rail-item active' : 'rail-item'}
            aria-current={id === view ? 'page' : undefined}
            aria-label={label}
            title={label}
            data-section={id}
          >
            <Icon name={icon} size={20} />
            <span>{label}</span>
          </button>
        ))}
      </nav>
      <main className={`main section-${view}`}>
        <div className="notice-bar" data-no-initial-focus="">
          <span className="notice-dot" />
          <span className="grow">A new version of the gallery is here.</span>
          <a className="notice-link" href="#notice">
            Read more
          </a>
        </div>
        <header className="topbar">
          <div className="tb-left">
            {view === 'home' ? (
              <span className="tb-brand">
                <Wordmark size={20} />
              </span>
            ) : (
              <>
                <button type="button" className="round tb-back" aria-label="Home" onClick={onBack}>
                  <Icon name="back" size={18} />
                </button>
                <h1 className="tb-title">
                  {title}
                  {count ? <small>{count}</small> : null}
                </h1>
              </>
            )}
          </div>
          <div className="tb-right">
            {view !== 'home' ? <span className="tb-clock">{formatClock(Date.UTC(2025, 0, 1, 20, 45))}</span> : null}
            <div className="search tb-search open">
              <Icon name="search" size={17} />
              <input type="search" placeholder="Search" aria-label="Search channels" data-case="search" />
            </div>
            <button type="button" className="avatar" aria-label="Your account" title="Your account">
              Y
            </button>
          </div>
        </header>
        {children}
      </main>
    </div>
  );
}
