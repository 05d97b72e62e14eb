import { useEffect, useId, useState } from 'react';
import { placeFocus } from '../navigation/SpatialNavigator.js';

// Forms check their required fields themselves (`noValidate`): the engine's
// own bubbles look like a web page's and follow no theme. The first empty
// field says what it needs beneath it, takes the focus, and carries the
// message for screen readers (aria-invalid, aria-describedby; the message
// is also announced when the focus was in the field already).
export function useRequiredFields() {
  const id = useId();
  // { name, message, n }: n tells one refused submission from the next.
  const [missing, setMissing] = useState(null);
  const fieldId = (name) => `${id}-${name}`;
  const messageId = `${id}-missing`;

  useEffect(() => {
    const el = missing && document.getElementById(fieldId(missing.name));
    if (el) placeFocus(el, { scroll: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [missing]);

  return {
    // The props of a required field.
    field: (name) => ({
      id: fieldId(name),
      'aria-invalid': missing?.name === name ? true : undefined,
      'aria-describedby': missing?.name === name ? messageId : undefined,
    }),
    // The message under a field, while it is the one missing.
    message: (name) =>
      missing?.name === name ? (
        <p key={missing.n} className="error field-error" id={messageId} role="alert">
          {missing.message}
        </p>
      ) : null,
    // [name, is filled, message] in the form's order: true when every one is
    // filled, else the first empty one is shown.
    check(fields) {
      const empty = fields.find(([, filled]) => !filled);
      setMissing((m) => (empty ? { name: empty[0], message: empty[2], n: (m?.n ?? 0) + 1 } : null));
      return !empty;
    },
    // Typing into the missing field (or leaving the form's tab) takes the
    // message away.
    clear: (name) => setMissing((m) => (m && (name === undefined || m.name === name) ? null : m)),
  };
}

// A field's text counts when it holds more than blanks.
export const hasText = (text) => String(text ?? '').trim() !== '';
