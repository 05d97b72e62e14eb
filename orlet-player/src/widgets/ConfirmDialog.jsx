import { useId, useLayoutEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { DIRECTIONS } from '../navigation/spatialGeometry.js';
import { focusNearWhenLost, isBackKey, moveFocus, placeFocus, pressedPlace } from '../navigation/SpatialNavigator.js';

const FOCUSABLE = 'button:not([disabled]), a[href], input:not([type=hidden]), [tabindex]:not([tabindex="-1"])';

// The page's own question before something is removed or reset: a modal
// card over everything else (put at the end of the page, so it lies above
// any dialog that asked it), which keeps every key to itself while it is
// open. The back key and a press on the backdrop cancel; the focus starts on
// "Cancel", so a stray OK never removes anything. `extra` is an optional
// third choice ({ label, onChoose }) shown first.
export default function ConfirmDialog({ title, text, confirmLabel, onConfirm, onCancel, extra, children }) {
  const card = useRef(null);
  const cancelButton = useRef(null);
  const titleId = useId();
  const textId = useId();
  const handlers = useRef({});
  handlers.current = { onCancel };

  // Before the page is painted: no key can slip past to the page under it.
  useLayoutEffect(() => {
    const opener = document.activeElement;
    const ownCard = card.current;
    const openerPlace = opener instanceof HTMLElement ? pressedPlace(opener) : undefined;
    const toCancel = () => {
      if (cancelButton.current) placeFocus(cancelButton.current);
    };
    toCancel();
    // Before every other listener of the page: the screens and the back
    // ladder under the dialog never see a key while it is open.
    const onKey = (event) => {
      const own = card.current;
      if (!own) return;
      event.stopImmediatePropagation();
      const inside = event.target instanceof Node && own.contains(event.target);
      if (isBackKey(event) || (event.key === 'Backspace' && !event.target?.closest?.('input, textarea'))) {
        event.preventDefault();
        handlers.current.onCancel();
        return;
      }
      if (DIRECTIONS.includes(event.key)) {
        event.preventDefault();
        if (inside) moveFocus(event.key, own);
        else toCancel();
        return;
      }
      if (event.key === 'Tab') {
        event.preventDefault();
        const all = [...own.querySelectorAll(FOCUSABLE)];
        if (!all.length) return;
        const at = all.indexOf(document.activeElement);
        const next = at < 0 ? 0 : (at + (event.shiftKey ? all.length - 1 : 1)) % all.length;
        placeFocus(all[next]);
        return;
      }
      if (!inside && (event.key === 'Enter' || event.key === ' ')) {
        event.preventDefault();
        toCancel();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      // The focus goes back to what asked, when it is still there and
      // nothing new (a dialog the answer opened) took it; else to the
      // control nearest to where it was (the next card after a removal).
      const active = document.activeElement;
      const lost = !active || active === document.body || !active.isConnected || ownCard?.contains(active);
      if (!lost) return;
      if (opener instanceof HTMLElement && opener.isConnected && opener !== document.body) {
        placeFocus(opener);
      }
      // The answer may remove the opener in this same change (a removed
      // card): then its neighbour.
      if (openerPlace) focusNearWhenLost(openerPlace);
    };
  }, []);

  return createPortal(
    <div
      className="modal-backdrop confirm-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div
        ref={card}
        className="card glass confirm-card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={textId}
        data-own-keys=""
      >
        <h2 id={titleId}>{title}</h2>
        <p id={textId} className="muted">
          {text}
        </p>
        {children}
        <div className="row end confirm-actions">
          {extra ? (
            <button type="button" className="btn" onClick={extra.onChoose}>
              {extra.label}
            </button>
          ) : null}
          <button type="button" className="btn" ref={cancelButton} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn danger" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
