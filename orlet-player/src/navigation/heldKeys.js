// Whether the arrow keys are being held (a key's own repeats, or presses
// closer together than a person presses them one by one, as a remote's
// repeat sends them). While they are, the root carries the class
// "keys-held": the style sheet then leaves out the focused card's eased lift,
// which no one sees at thirty presses a second but which costs WebKitGTK a
// layer made and dropped again on every press. The lift comes back, eased,
// once the keys rest.
export const HELD_GAP = 150;
export const HELD_CLASS = 'keys-held';

export function createHeldKeys(root, { now = () => performance.now(), later = setTimeout, cancel = clearTimeout } = {}) {
  let last = -Infinity;
  let timer = null;
  const rest = () => {
    timer = null;
    root.classList.remove(HELD_CLASS);
  };
  return {
    // Called for every arrow key press.
    press(event) {
      const at = now();
      const held = event.repeat || at - last < HELD_GAP;
      last = at;
      if (!held && timer === null) return;
      if (held) root.classList.add(HELD_CLASS);
      if (timer !== null) cancel(timer);
      timer = later(rest, HELD_GAP);
    },
    stop() {
      if (timer !== null) cancel(timer);
      rest();
    },
  };
}
