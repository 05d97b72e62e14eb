import TopBarClock from '../screens/TopBarClock.jsx';
import Icon from '../widgets/Icon.jsx';
import Wordmark from '../widgets/Wordmark.jsx';
import { sectionLabel } from './sections.js';
import { countText } from './shellLogic.js';
import { focusOnMount } from '../navigation/SpatialNavigator.js';

const SEARCHABLE = new Set(['live', 'movie', 'series', 'favorites']);

// The caret goes to the end of a field that opens with text in it.
const caretToEnd = (event) => {
  const input = event.target;
  const end = input.value.length;
  input.setSelectionRange?.(end, end);
};

// Brand or back and title on the left; search, clock, settings and the
// account button on the right.
export default function TopBar({
  view,
  detailOpen,
  count,
  query,
  searchOpen,
  email,
  onHome,
  onHomeSearch,
  onQuery,
  onSearchOpen,
  onSettings,
  onAccount,
}) {
  const label = sectionLabel(view);
  const brand = view === 'home' || detailOpen;
  const counted = countText(view, count);
  const trimmedEmail = String(email ?? '').trim();
  const showSearch = SEARCHABLE.has(view) && !detailOpen;
  return (
    <header className="topbar">
      <div className="tb-left">
        {brand ? (
          <span className="tb-brand">
            <Wordmark size={20} />
          </span>
        ) : (
          <>
            <button type="button" className="round tb-back" aria-label="Home" title="Home" onClick={onHome}>
              <Icon name="back" size={18} />
            </button>
            <h1 className="tb-title">
              {label}
              {counted ? <small>{counted}</small> : null}
            </h1>
          </>
        )}
      </div>
      <div className="tb-right">
        {view === 'home' ? (
          <div className="search tb-search">
            <Icon name="search" size={17} />
            <input
              type="search"
              placeholder="Search"
              aria-label="Search channels"
              value=""
              onChange={(e) => onHomeSearch(e.target.value)}
            />
          </div>
        ) : (
          <TopBarClock />
        )}
        {showSearch && (searchOpen || query !== '') ? (
          <div className="search tb-search open">
            <Icon name="search" size={17} />
            <input
              type="search"
              placeholder={`Search ${label.toLowerCase()}`}
              aria-label={`Search ${label}`}
              value={query}
              ref={focusOnMount}
              onFocus={caretToEnd}
              onChange={(e) => onQuery(e.target.value)}
              onBlur={() => query === '' && onSearchOpen(false)}
            />
          </div>
        ) : null}
        {showSearch && !(searchOpen || query !== '') ? (
          <button type="button" className="round" aria-label={`Search ${label}`} title="Search" onClick={() => onSearchOpen(true)}>
            <Icon name="search" size={18} />
          </button>
        ) : null}
        {view === 'home' ? (
          <button type="button" className="round" aria-label="Settings" title="Settings" onClick={onSettings}>
            <Icon name="settings" size={18} />
          </button>
        ) : null}
        <button
          type="button"
          className="avatar"
          aria-label="Your account"
          title={trimmedEmail || 'Your account'}
          onClick={onAccount}
        >
          {trimmedEmail ? trimmedEmail[0].toUpperCase() : <Icon name="user" size={18} />}
        </button>
      </div>
    </header>
  );
}
