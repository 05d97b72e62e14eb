import { useEffect, useMemo, useRef, useState } from 'react';
import { NOT_ANSWERING, UNREACHABLE } from '../account/accountService.js';
import { backendConfig, manageLink } from '../account/backendConfig.js';
import { pageGlobals } from '../pageGlobals.js';
import { focusOnMount, isBackKey, restoreFocus } from '../navigation/SpatialNavigator.js';
import Icon from '../widgets/Icon.jsx';
import Wordmark from '../widgets/Wordmark.jsx';
import ConfirmDialog from '../widgets/ConfirmDialog.jsx';
import { generatedArtwork } from '../widgets/artwork.js';
import { POSTER_NAMES, WALL_COLUMNS, WALL_TILES, formatCode, isPhone, isTelevision } from './display.js';
import ManageLink from './ManageLink.jsx';
import QrCode from './QrCode.jsx';
import { useActionRunner } from './useActionRunner.js';
import { usePairingFlow } from './usePairingFlow.js';

const PRODUCT = 'Quorvellan';

export const KEPT_CONFIRM =
  'This device belonged to an account that the server does not recognise right now. Starting afresh forgets it.';
// While another program holds the usual port, this page has none of the
// saved sign-in and playlists: starting or linking here asks first.
export const PORT_START_CONFIRM =
  'Your sign-in and playlists are saved where another program now sits. Start a new account anyway?';
export const PORT_LINK_CONFIRM =
  'Your sign-in and playlists are saved where another program now sits. Link this device anyway?';
// How often a session the server refused is offered to it again while this
// screen shows.
export const KEPT_RETRY = 20000;

// The drifting wall of generated posters behind the welcome screen.
function PosterWall() {
  const columns = useMemo(() => {
    const out = Array.from({ length: WALL_COLUMNS }, () => []);
    for (let i = 0; i < WALL_TILES; i++) {
      const name = POSTER_NAMES[i % POSTER_NAMES.length];
      out[i % WALL_COLUMNS].push({ i, name, background: generatedArtwork(`${name}${i}`).background });
    }
    return out;
  }, []);
  return (
    <div className="foyer-wall" aria-hidden="true">
      {columns.map((tiles, c) => (
        <div key={c}>
          {tiles.map((t) => (
            <div key={t.i} className="thumb poster art" style={{ background: t.background }}>
              <span className="art-title">{t.name}</span>
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}

// Joining an account: this device shows a code that a signed-in device
// types (or a phone scans); the session then arrives by itself.
export function JoinCodePanel({ account }) {
  const { code, status, notAnswering } = usePairingFlow(account, 'join');
  const television = isTelevision();
  const phone = isPhone(television, globalThis.navigator?.userAgent);
  if (status === 'loading' && !code) return <p className="muted">Getting a code…</p>;
  if (status === 'error') return <p className="error">{notAnswering ? NOT_ANSWERING : UNREACHABLE}</p>;
  if (status === 'expired') return <p className="muted">The code expired. Getting a new one…</p>;
  return (
    <div className="tv-code">
      <ol className="steps">
        <li>
          On the device where you already use {PRODUCT}, open <b>Your account</b> (top right).
        </li>
        <li>
          Choose <b>Add a device</b> and type this code:
        </li>
      </ol>
      <div className="big-code">{formatCode(code)}</div>
      {code ? (
        <div className="send-alt">
          {phone ? null : <QrCode text={manageLink(code)} />}
          <p className="small">
            <b>Or manage playlists from a browser:</b> {phone ? 'tap' : 'scan this with a phone, or open'}{' '}
            <ManageLink code={code} />
            {television ? ' and type this code.' : ' (the code is filled in).'}
          </p>
        </div>
      ) : null}
      <p className="muted small">Waiting… This screen updates by itself. Your playlists then appear here.</p>
    </div>
  );
}

// The first screen of a device without a session: start a new account with
// one button, or link this device to an existing one with a code.
// `reason`: why an earlier session ended, when the server ended it.
// `portTaken`: the program's usual port when another program held it; the
// page then runs on another origin, without the saved sign-in and playlists.
// `portHolder`: that program's name, when the program could tell.
export default function WelcomeScreen({
  account,
  reason,
  portTaken = pageGlobals.portTaken,
  portHolder = pageGlobals.portHolder,
}) {
  const [mode, setMode] = useState('welcome');
  const starting = useActionRunner();
  const television = isTelevision();

  // The pressed button goes with the mode it belonged to.
  useEffect(() => restoreFocus(), [mode]);

  // Back leaves the code screen, and gives up a start that is waiting for
  // the server.
  const { busy: startBusy, cancel: cancelStart } = starting;
  useEffect(() => {
    if (mode !== 'link' && !startBusy) return undefined;
    const onKey = (event) => {
      if (!isBackKey(event)) return;
      event.preventDefault();
      if (mode === 'link') setMode('welcome');
      else cancelStart();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [mode, startBusy, cancelStart]);

  // A session the server refused is offered to it again now and then, for
  // as long as it is kept (a new session forgets it): a server back on its
  // own data takes this device back to its account. Not while a start runs,
  // whose new session would race it.
  const busy = useRef(false);
  busy.current = starting.busy;
  useEffect(() => {
    const timer = setInterval(() => {
      if (busy.current || globalThis.document?.visibilityState === 'hidden' || !account.keptSession?.()) return;
      account.retryKeptSession().catch(() => {});
    }, KEPT_RETRY);
    return () => clearInterval(timer);
  }, [account]);

  // Starting afresh (a new account, or linking to another) asks first, each
  // time, while something would be left behind: a kept session, or the
  // saved sign-in of the usual port.
  const [asking, setAsking] = useState(undefined);
  const afresh = (kind, then) => () => {
    const texts = [];
    if (portTaken) texts.push(kind === 'start' ? PORT_START_CONFIRM : PORT_LINK_CONFIRM);
    const kept = Boolean(account.keptSession?.());
    if (kept) texts.push(KEPT_CONFIRM);
    if (!texts.length) then();
    else setAsking({ kind, texts, then, kept });
  };

  // On the first door only: the linking card needs the room, and linking
  // joins an existing account rather than starting another one.
  const notice = portTaken && mode === 'welcome';

  const start = afresh('start', () => starting.run((signal) => account.startDevice(signal)));
  const link = afresh('link', () => setMode('link'));
  const startButton = (
    <button
      type="button"
      className={television ? 'btn ghost big' : 'btn primary big'}
      onClick={start}
      disabled={starting.busy}
      ref={television ? undefined : focusOnMount}
      data-initial-focus={television ? undefined : ''}
    >
      {starting.busy ? 'Starting…' : television ? 'Start on this TV' : 'Get started'}
    </button>
  );
  const linkButton = television ? (
    <button type="button" className="btn primary big" onClick={link} ref={focusOnMount} data-initial-focus="">
      Link to my phone
    </button>
  ) : (
    <button type="button" className="btn ghost big" onClick={link}>
      I use {PRODUCT} on another device
    </button>
  );

  return (
    <div className="foyer" data-door={mode}>
      <PosterWall />
      <div className="foyer-shade" />
      <main className={['foyer-main', notice || reason ? 'with-notice' : '', notice && reason ? 'with-notices' : ''].join(' ').trim()}>
        <Wordmark size={television ? 34 : 26} />
        {notice || reason ? (
          <div className="foyer-notices">
            {notice ? (
              <p className="foyer-port" role="status">
                Another program{portHolder ? ' (' : null}
                {portHolder ? <b className="foyer-holder">{portHolder}</b> : null}
                {portHolder ? ')' : null} holds port {portTaken}, where your sign-in and playlists are saved: close it
                and restart {PRODUCT}.
              </p>
            ) : null}
            {reason ? (
              <p className="foyer-reason" role="status">
                {reason}
              </p>
            ) : null}
          </div>
        ) : null}
        {mode === 'welcome' ? (
          <section className="foyer-welcome">
            <h1>
              Your TV.
              <br />
              <b>Beautifully</b> played.
            </h1>
            <p className="foyer-lead">
              Sit back and watch: live channels, films and series from your own playlists, on your phone, computer and TV.
            </p>
            <ul className="foyer-points">
              <li>
                <Icon name="tv" size={18} />
                Live TV + guide
              </li>
              <li>
                <Icon name="film" size={18} />
                Films &amp; series
              </li>
            </ul>
            <div className="foyer-actions">
              {television ? (
                <>
                  {linkButton}
                  {startButton}
                </>
              ) : (
                <>
                  {startButton}
                  {linkButton}
                </>
              )}
            </div>
            {starting.error ? <p className="error">{starting.error}</p> : null}
            <p className="foyer-note">
              By starting you accept the Terms ({backendConfig.termsUrl}) and Privacy policy ({backendConfig.privacyUrl}); add
              only playlists you have the right to watch. {PRODUCT} is a player: it doesn&apos;t come with channels or films.
            </p>
          </section>
        ) : (
          <section className="card glass foyer-card">
            <button type="button" className="link foyer-back" onClick={() => setMode('welcome')}>
              <Icon name="back" size={18} /> Back
            </button>
            <h2>{television ? 'Link to your phone' : 'Link with a code'}</h2>
            <JoinCodePanel account={account} />
          </section>
        )}
      </main>
      {asking ? (
        <ConfirmDialog
          title={portTaken ? (asking.kind === 'start' ? 'Start a new account' : 'Link this device') : 'Start afresh'}
          text={asking.texts[0]}
          confirmLabel={portTaken ? (asking.kind === 'start' ? 'Start anyway' : 'Link anyway') : 'Start afresh'}
          onCancel={() => setAsking(undefined)}
          onConfirm={() => {
            setAsking(undefined);
            // The user's choice has the last word: an offer of the kept
            // session answered later does not take the device back.
            if (asking.kept) account.forgetKeptSession?.();
            asking.then();
          }}
        >
          {asking.texts.slice(1).map((text) => (
            <p key={text} className="muted confirm-also">
              {text}
            </p>
          ))}
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
