import { useState } from 'react';
import { formatWebKey, maskedWebKey } from './display.js';

// The device's id and key for signing in on the web-management page. The
// key is a credential: it stays hidden until the user asks to see it.
export default function WebKey({ deviceId, webKey }) {
  const [shown, setShown] = useState(false);
  const known = typeof webKey === 'string' && webKey !== '';
  return (
    <dl className="web-key">
      <dt>Device ID</dt>
      <dd>{deviceId ?? '…'}</dd>
      <dt>Device key</dt>
      <dd className="web-key-secret">
        <span aria-label={known && !shown ? 'hidden' : undefined}>{known ? (shown ? formatWebKey(webKey) : maskedWebKey(webKey)) : '…'}</span>
        {known ? (
          <button type="button" className="small-btn" aria-pressed={shown} onClick={() => setShown((s) => !s)}>
            {shown ? 'Hide' : 'Show'}
          </button>
        ) : null}
      </dd>
    </dl>
  );
}
