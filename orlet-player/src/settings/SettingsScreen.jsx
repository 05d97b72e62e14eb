import { backendConfig } from '../account/backendConfig.js';
import { focusAndReveal, focusNearWhenLost, pressedPlace } from '../navigation/SpatialNavigator.js';
import Icon from '../widgets/Icon.jsx';
import { daysLeft, expiryText, kindLabel, placeOf, screensText } from './sourceDisplay.js';

const PRODUCT = 'Quorvellan';

function PlaylistCard({ source, active, expires, maxConnections, now, onUse, onRemove }) {
  const expiry = active ? expiryText(expires) : undefined;
  const screens = active ? screensText(maxConnections) : undefined;
  const name = String(source.name ?? '');
  return (
    <article className={active ? 'profile glass active' : 'profile glass'}>
      <div className="profile-icon">
        <Icon name="link" size={22} />
      </div>
      <div className="profile-body">
        <h3>{name}</h3>
        <p className="small muted">
          {kindLabel(source)} · {placeOf(source)}
        </p>
        {expiry ? <p className="small profile-terms">{expiry}</p> : null}
        {screens ? <p className="small profile-terms">{screens}</p> : null}
        <div className="profile-actions">
          {active ? (
            <span className="pill-tag on">In use</span>
          ) : (
            <button
              type="button"
              className="btn ghost small"
              onClick={(event) => {
                // "Use" becomes the tag "In use": the focus stays on the card.
                const place = pressedPlace(event.currentTarget);
                onUse(source.id);
                focusNearWhenLost(place);
              }}
            >
              Use
            </button>
          )}
          <button
            type="button"
            className="round small"
            aria-label={`Remove ${name}`}
            title={`Remove ${name}`}
            onClick={() => onRemove(source.id)}
          >
            <Icon name="trash" size={16} />
          </button>
        </div>
      </div>
      {expiry ? (
        <div className="days">
          <b>{daysLeft(expires, now)}</b>
          days left
        </div>
      ) : null}
    </article>
  );
}

// The settings view: the user's playlists (the one in use, the provider's
// terms, use and remove) and the account actions.
export default function SettingsScreen({
  sources,
  activeId,
  expires,
  maxConnections,
  email,
  onUse,
  onRemove,
  onAdd,
  onAccount,
  onManage,
  onClearHistory,
  onSignOut,
}) {
  const now = Date.now();
  // The button sits at the right end of the heading, above no card when the
  // cards are few: ↓ goes to the first card all the same.
  const downToCards = (event) => {
    if (event.key !== 'ArrowDown') return;
    const first = event.currentTarget
      .closest('section')
      ?.querySelector('.profile-grid .profile button:not([disabled])');
    if (!first) return;
    event.preventDefault();
    event.stopPropagation();
    focusAndReveal(first);
  };
  return (
    <div className="settings">
      <section>
        <div className="row-head">
          <h2 className="row-title">Playlists</h2>
          <button type="button" className="btn ghost" onClick={onAdd} onKeyDown={downToCards} data-initial-focus="">
            <Icon name="plus" size={16} /> Add playlist
          </button>
        </div>
        <div className="profile-grid">
          {sources.map((source) => (
            <PlaylistCard
              key={source.id}
              source={source}
              active={source.id === activeId}
              expires={expires}
              maxConnections={maxConnections}
              now={now}
              onUse={onUse}
              onRemove={onRemove}
            />
          ))}
        </div>
        <p className="small muted">
          {PRODUCT} is a player only. It does not include any channels. The expiry date and screens at once come from your
          provider.
        </p>
      </section>
      <section>
        <h2 className="row-title">Account</h2>
        <div className="list glass">
          <button type="button" className="list-item" data-focus-id="settings-account" onClick={onAccount}>
            <Icon name="user" />
            <span className="grow">{email ?? 'Your account'}</span>
            <Icon name="next" size={16} />
          </button>
          <button type="button" className="list-item" data-focus-id="settings-manage-web" onClick={onManage}>
            <Icon name="link" />
            <span className="grow">
              Manage on the web
              <span className="small muted">Device ID and key for {backendConfig.manageAddress}</span>
            </span>
            <Icon name="next" size={16} />
          </button>
          <button type="button" className="list-item" onClick={onClearHistory}>
            <Icon name="trash" />
            <span className="grow">Delete watch history</span>
          </button>
          <button type="button" className="list-item danger" onClick={onSignOut}>
            <Icon name="logout" />
            <span className="grow">{email ? 'Sign out' : 'Unlink this device'}</span>
          </button>
        </div>
      </section>
    </div>
  );
}
