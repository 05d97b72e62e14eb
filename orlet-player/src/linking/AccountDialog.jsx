import { useCallback, useEffect, useRef, useState } from 'react';
import {
  focusAndReveal,
  focusNearWhenLost,
  focusOnMount,
  isBackKey,
  placeFocus,
  pressedPlace,
} from '../navigation/SpatialNavigator.js';
import { hasText, useRequiredFields } from '../widgets/useRequiredFields.jsx';
import { dayMonthYear } from './display.js';
import { useActionRunner } from './useActionRunner.js';

const PRODUCT = 'Quorvellan';
export const CODE_MAX = 8;

// A typed code as the field shows it and the form sends it: upper case, at
// most eight characters.
export const typedCode = (text) => String(text ?? '').toUpperCase().slice(0, CODE_MAX);

// Browsers linked on the web-management page are not counted as devices.
export const deviceCount = (devices) => devices.filter((d) => d.platform !== 'manage').length;

// A device linked by its code joins the list only once it has signed in and
// registered, a few seconds later (it asks every few seconds): the list is
// read again until a device that was not in it appears, for a while.
export const NEW_DEVICE_EVERY = 1500;
export const NEW_DEVICE_READS = 20;

export const DEVICES_FAILED = "Can't load your devices right now.";

// The account's devices, linking a new one by the code it shows, and
// leaving the account on this device (`onSignOut` asks first). Each new
// value of `toAddDevice` (a count) puts the focus on the code field.
export default function AccountDialog({ account, email, onSignOut, onClose, toAddDevice = 0 }) {
  const runner = useActionRunner();
  const codeField = useRef(null);
  const closeButton = useRef(null);
  // Stable, so that Close takes the focus when the dialog opens, not at
  // every render.
  const closeRef = useCallback((el) => {
    closeButton.current = el;
    focusOnMount(el);
  }, []);
  const [devices, setDevices] = useState(undefined);
  // Whether the last read of the list failed; shown only while no list has
  // been read (a list read before stays shown).
  const [readFailed, setReadFailed] = useState(false);
  const [reading, setReading] = useState(false);
  const [code, setCode] = useState('');
  const [linked, setLinked] = useState(undefined);
  // The devices' ids before the last approved code (`known`), while the
  // list waits for the new one.
  const [awaiting, setAwaiting] = useState(undefined);
  const required = useRequiredFields();
  const { clear: clearMissing } = required;
  const { setError } = runner;

  useEffect(() => {
    if (!toAddDevice) return;
    // Asked again for a new device: what an earlier try said no longer
    // applies.
    clearMissing();
    setError(undefined);
    if (codeField.current) placeFocus(codeField.current);
    codeField.current?.scrollIntoView?.({ block: 'nearest' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [toAddDevice]);

  // Only the latest read is shown: an older one that answers late (a read
  // while waiting for a new device, before a removal) does not bring back
  // what has changed since. A failed read keeps the list shown; without
  // one, the dialog says it could not read it (never "no devices").
  const reads = useRef(0);
  const load = useCallback(async () => {
    const n = ++reads.current;
    setReading(true);
    let list;
    try {
      list = await account.devices();
    } catch {
      list = undefined;
    }
    if (n === reads.current) {
      if (list) setDevices(list);
      setReadFailed(!list);
      setReading(false);
    }
    return list;
  }, [account]);

  // "Try again" goes once the list is read: the focus moves to what takes
  // its place.
  const readAgain = (event) => {
    if (reading) return;
    const place = pressedPlace(event.currentTarget);
    load().then((list) => {
      if (list) focusNearWhenLost(place);
    });
  };

  useEffect(() => {
    load();
  }, [load]);

  useEffect(() => {
    if (!awaiting) return undefined;
    let stopped = false;
    let timer;
    let left = NEW_DEVICE_READS;
    // Without the list from before the code, the new device cannot be told
    // apart: the list is read for the whole while.
    const read = async () => {
      const list = await load();
      if (stopped || --left <= 0 || (awaiting.known && list?.some((d) => !awaiting.known.has(d.id)))) return;
      timer = setTimeout(read, NEW_DEVICE_EVERY);
    };
    read();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [awaiting, load]);

  // The removed device's row goes: the focus moves to the row that takes
  // its place (or the nearest control).
  const remove = (id, event) => {
    const place = pressedPlace(event.currentTarget);
    return runner.run(async (signal) => {
      await account.removeDevice(id, signal);
      await load();
      focusNearWhenLost(place);
    });
  };

  const approve = (event) => {
    event.preventDefault();
    setLinked(undefined);
    if (!required.check([['code', hasText(code), 'Type the code shown on the new device.']])) {
      runner.setError(undefined);
      return;
    }
    runner.run(async (signal) => {
      // A server that does not answer the list would not answer the code
      // either: the user hears so once, after one wait.
      const known =
        devices ??
        (await account.devices(signal).catch((err) => {
          if (err?.notAnswering) throw err;
          return undefined;
        }));
      const name = await account.pairApprove(code, signal);
      setLinked(name ?? '');
      setCode('');
      setAwaiting({ known: known && new Set(known.map((d) => d.id)) });
    });
  };

  return (
    <div className="modal-backdrop">
      <div className="card glass account-card" role="dialog" aria-modal="true" aria-label="Your account">
        <h2>Your account</h2>
        <p className="small muted">{email ?? 'No email or password: your devices are linked with a code.'}</p>
        {runner.error ? <p className="error">{runner.error}</p> : null}

        <h3>Devices{devices ? ` (${deviceCount(devices)})` : readFailed ? '' : ' (…)'}</h3>
        {!devices && readFailed ? (
          <div className="devices-failed" role="alert">
            <p>{DEVICES_FAILED}</p>
            <button type="button" className="small-btn" onClick={readAgain} aria-busy={reading || undefined}>
              {reading ? 'Trying…' : 'Try again'}
            </button>
          </div>
        ) : null}
        <ul className="devices">
          {(devices ?? []).map((d) => (
            <li key={d.id}>
              <span className="device-name">{String(d.name ?? '')}</span>
              {d.device_key === account.deviceKey ? <span className="tag">this device</span> : null}
              {d.platform === 'manage' ? <span className="tag">browser</span> : null}
              <span className="device-seen">
                <span className="device-dot" aria-hidden="true">
                  {' · '}
                </span>
                last used {dayMonthYear(d.last_seen)}
              </span>
              {d.device_key === account.deviceKey ? null : (
                <button type="button" className="small-btn" onClick={(event) => remove(d.id, event)} disabled={runner.busy}>
                  Remove
                </button>
              )}
            </li>
          ))}
        </ul>

        <h3>Add a device</h3>
        <p className="small">
          On the new device, open {PRODUCT} and choose <b>Link to my phone</b> (TV) or <b>I use {PRODUCT} on another device</b>.
          Type the code it shows:
        </p>
        <form className="row add-device" onSubmit={approve} noValidate>
          <input
            ref={codeField}
            className="code-input"
            aria-label="Code shown on the new device"
            placeholder="ABC 123"
            value={code}
            maxLength={CODE_MAX}
            required
            autoComplete="off"
            autoCapitalize="characters"
            spellCheck={false}
            onChange={(e) => {
              setCode(typedCode(e.target.value));
              required.clear('code');
            }}
            onKeyDown={(event) => {
              // Back leaves the field for Close, not for the control below
              // it ("Unlink this device", which sent the user here).
              if (!isBackKey(event) || !closeButton.current) return;
              event.preventDefault();
              event.stopPropagation();
              focusAndReveal(closeButton.current);
            }}
            {...required.field('code')}
          />
          <button type="submit" className="btn" disabled={runner.busy}>
            {runner.busy ? 'Checking…' : 'Add'}
          </button>
        </form>
        {required.message('code')}
        {linked !== undefined ? (
          <p className="success">
            Done: <b>{linked}</b> is linked and gets your playlists.
          </p>
        ) : null}

        <div className="row end">
          {email ? (
            <button type="button" className="btn danger" onClick={onSignOut}>
              Sign out
            </button>
          ) : (
            <button
              type="button"
              className="btn danger"
              title="This device leaves your linked devices. To come back, link it again with a code."
              onClick={onSignOut}
            >
              Unlink this device
            </button>
          )}
          {onClose ? (
            <button ref={closeRef} type="button" className="btn primary" onClick={onClose}>
              Close
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}
