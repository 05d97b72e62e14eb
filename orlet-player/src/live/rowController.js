// How the channel rows answer focus and OK. A row reached with the keyboard
// is selected (its details shown) only after a short pause, so holding an
// arrow key does not redraw the detail pane for every row passed; OK on the
// row the keyboard is on, on the shown channel, or any tap on a touch screen
// plays it.
//
// `ref.current` holds what changes between renders: `shownId`,
// `select(channel)`, `play(channel)` and, optionally, `reached(channel,
// index)`, told of every row the keyboard reaches.
export const SELECT_DELAY = 250;

export const browserEnvironment = {
  coarse: () => globalThis.matchMedia?.('(pointer: coarse)').matches ?? false,
  focusVisible(el) {
    try {
      return el.matches(':focus-visible');
    } catch {
      return true;
    }
  },
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
};

export function createRowController(ref, env = browserEnvironment) {
  let pending = null; // { channel, timer }
  let keyboardId = null;

  const cancel = () => {
    if (!pending) return null;
    env.clearTimeout(pending.timer);
    const was = pending.channel;
    pending = null;
    return was;
  };

  return {
    focus(channel, el, index) {
      cancel();
      keyboardId = null;
      if (env.coarse() || !env.focusVisible(el)) return;
      keyboardId = channel.id;
      ref.current.reached?.(channel, index);
      if (channel.id === ref.current.shownId) return;
      const timer = env.setTimeout(() => {
        if (pending?.timer !== timer) return;
        pending = null;
        ref.current.select(channel);
      }, SELECT_DELAY);
      pending = { channel, timer };
    },

    click(channel) {
      cancel();
      if (channel.id === ref.current.shownId || env.coarse() || channel.id === keyboardId) {
        ref.current.play(channel);
      } else {
        ref.current.select(channel);
      }
    },

    // `to` is the element that takes the focus (the event's relatedTarget).
    // Going to the row's own star or into the detail pane means the user
    // stopped at this row: select it at once.
    blur(channel, el, to) {
      const was = cancel();
      keyboardId = null;
      if (!was || !(to instanceof Element)) return;
      const item = el.closest('li');
      if ((item && item !== to && item.contains(to)) || to.closest('.lv-detail')) ref.current.select(was);
    },

    dispose() {
      cancel();
    },

    get pendingId() {
      return pending?.channel.id ?? null;
    },
  };
}
