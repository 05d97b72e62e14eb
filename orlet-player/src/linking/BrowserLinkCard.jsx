import { useEffect, useState } from 'react';
import { backendConfig, manageLink } from '../account/backendConfig.js';
import { formatCode, isPhone, isTelevision } from './display.js';
import LinkAnotherButton from './LinkAnotherButton.jsx';
import ManageLink from './ManageLink.jsx';
import QrCode from './QrCode.jsx';
import { usePairingFlow } from './usePairingFlow.js';
import WebKey from './WebKey.jsx';

// Beside the add-playlist form: a code (and QR code) with which a browser on
// the web-management page links to this account and adds playlists there.
export default function BrowserLinkCard({ account, onAdded }) {
  const { code, status, notAnswering, again } = usePairingFlow(account, 'add', onAdded);
  const [key, setKey] = useState(undefined);
  const television = isTelevision();
  const phone = isPhone(television, globalThis.navigator?.userAgent);
  const waiting = status === 'waiting' && code;

  useEffect(() => {
    let live = true;
    account.webKey().then(
      (reply) => live && reply?.key && setKey(reply),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [account]);

  let body;
  if (status === 'added') {
    body = (
      <>
        <p className="success">✓ Browser linked. Playlists you add there appear here within seconds.</p>
        <LinkAnotherButton again={again} />
      </>
    );
  } else if (status === 'error') {
    body = (
      <p className="error">
        {notAnswering ? 'The account server is not answering. Trying again…' : 'Could not reach the server. Trying again…'}
      </p>
    );
  } else {
    body = (
      <>
        <p className="small">
          {television ? (
            <>
              Scan this with a phone, or open <b>{backendConfig.manageAddress}</b> and type this code.
            </>
          ) : (
            <>
              {phone ? 'Tap' : 'Scan this with a phone, or open'} <ManageLink code={waiting ? code : undefined} /> (the code is
              filled in).
            </>
          )}{' '}
          That browser can then add, change and remove playlists any time.
        </p>
        {phone ? null : waiting ? <QrCode text={manageLink(code)} /> : <div className="qr" />}
        <div className="big-code">{waiting ? formatCode(code) : '··· ···'}</div>
      </>
    );
  }

  return (
    <section className="card glass send-phone" aria-live="polite">
      <h2 className="row-title">Or add it from a browser</h2>
      {body}
      {key ? (
        <div className="send-key">
          <p className="small muted">Or sign in there with</p>
          <WebKey deviceId={key.deviceId} webKey={key.key} />
        </div>
      ) : null}
    </section>
  );
}
