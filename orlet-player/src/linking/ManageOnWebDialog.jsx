import { useEffect, useState } from 'react';
import { manageLink } from '../account/backendConfig.js';
import ConfirmDialog from '../widgets/ConfirmDialog.jsx';
import { formatCode, isPhone, isTelevision } from './display.js';
import LinkAnotherButton from './LinkAnotherButton.jsx';
import ManageLink from './ManageLink.jsx';
import QrCode from './QrCode.jsx';
import { useActionRunner } from './useActionRunner.js';
import { usePairingFlow } from './usePairingFlow.js';
import WebKey from './WebKey.jsx';
import { focusOnMount } from '../navigation/SpatialNavigator.js';

export const RESET_KEY_CONFIRM =
  'Make a new Device key? Browsers that already signed in stay signed in; remove them in Your account → Devices.';

// Two ways to manage playlists from a browser: the device's id and key
// (lasting), or a one-time code.
export default function ManageOnWebDialog({ account, onClose }) {
  const runner = useActionRunner();
  const [key, setKey] = useState(undefined);
  const { code, status, again } = usePairingFlow(account, 'add');
  const phone = isPhone(isTelevision(), globalThis.navigator?.userAgent);
  const waiting = status === 'waiting' && code;
  const { run } = runner;

  useEffect(() => {
    run(async () => setKey(await account.webKey()));
  }, [account, run]);

  const [asking, setAsking] = useState(false);
  const reset = () => {
    setAsking(false);
    runner.run(async () => setKey(await account.webKey(true)));
  };

  return (
    <div className="modal-backdrop">
      <div className="card glass manage-web" role="dialog" aria-modal="true" aria-label="Manage on the web">
        <h2>Manage on the web</h2>
        <p className="muted">
          Add, change or remove playlists from any browser at <ManageLink code={waiting ? code : undefined} />. Changes reach
          all your linked devices.
        </p>
        <div className="manage-cols">
          <section>
            <h3 className="row-title">Device ID and key</h3>
            <p className="muted small">Work any time, from anywhere: give them to someone who manages your playlists for you.</p>
            <WebKey deviceId={key?.deviceId} webKey={key?.key} />
            <button type="button" className="small-btn" onClick={() => setAsking(true)} disabled={runner.busy}>
              Reset key
            </button>
          </section>
          <section>
            <h3 className="row-title">Or a code</h3>
            <p className="muted small">Quicker for your own browser. Works once, for 10 minutes.</p>
            {waiting && !phone ? <QrCode text={manageLink(code)} /> : null}
            <div className="big-code">{waiting ? formatCode(code) : status === 'added' ? '✓ Linked' : '··· ···'}</div>
            {status === 'added' ? (
              <LinkAnotherButton again={again} />
            ) : null}
          </section>
        </div>
        {runner.error ? <p className="error">{runner.error}</p> : null}
        <div className="row end">
          <button type="button" className="btn primary" onClick={onClose} ref={focusOnMount}>
            Close
          </button>
        </div>
      </div>
      {asking ? (
        <ConfirmDialog
          title="Reset Device key"
          text={RESET_KEY_CONFIRM}
          confirmLabel="Make a new key"
          onConfirm={reset}
          onCancel={() => setAsking(false)}
        />
      ) : null}
    </div>
  );
}
