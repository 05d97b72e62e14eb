// What a key does in the player: the first rule that applies wins. The
// answer names the action; `handled` keys are kept from the rest of the page.
import { isBackKey } from '../navigation/SpatialNavigator.js';

const ARROWS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);
const PLAY_KEYS = new Set(['MediaPlayPause', 'MediaPlay', 'MediaPause']);
const SEEK_KEYS = { ArrowLeft: -10, MediaRewind: -10, ArrowRight: 10, MediaFastForward: 10 };
const MEDIA_SEEK = new Set(['MediaRewind', 'MediaFastForward']);

// `key` is the event's key fields; `at` says where the focus is and what the
// player shows: { menuOpen, inMenu, onVolume, onSeek, controlsVisible, live,
// hasPrev, hasNext }.
export function playerKeyAction(key, at) {
  const k = key.key;
  const plain = !key.metaKey && !key.ctrlKey && !key.altKey;
  if (isBackKey(key) || k === 'Backspace') return { handled: true, action: at.menuOpen ? 'close-menu' : 'close' };
  if ((k === ' ' && plain && !at.inMenu) || PLAY_KEYS.has(k) || ((k === 'k' || k === 'K') && plain)) {
    return { handled: true, action: 'toggle-play' };
  }
  if ((k === 'm' || k === 'M') && plain) return { handled: true, action: 'toggle-mute' };
  if ((k === 'f' || k === 'F') && plain) return { handled: true, action: 'fullscreen' };
  if (plain && (k === '+' || k === '=')) return { handled: true, action: 'volume', by: 0.1 };
  if (plain && (k === '-' || k === '_')) return { handled: true, action: 'volume', by: -0.1 };
  if (k === 'Tab' && at.controlsVisible) return { handled: false, action: 'tab' };
  if (at.menuOpen && !at.onVolume && !at.onSeek) {
    return ARROWS.has(k) ? { handled: true, action: 'menu-focus' } : { handled: false, action: 'none' };
  }
  if (at.controlsVisible && ARROWS.has(k) && at.onVolume) return { handled: false, action: 'show' };
  if (at.live && (k === 'ArrowUp' || k === 'ChannelUp' || k === 'PageUp') && at.hasPrev) return { handled: true, action: 'prev' };
  if (at.live && (k === 'ArrowDown' || k === 'ChannelDown' || k === 'PageDown') && at.hasNext) return { handled: true, action: 'next' };
  if (!at.live && k in SEEK_KEYS && (!at.controlsVisible || at.onSeek || MEDIA_SEEK.has(k))) {
    return { handled: true, action: 'seek', by: SEEK_KEYS[k] };
  }
  if (!at.controlsVisible) {
    if (k === 'ArrowUp') return { handled: true, action: 'volume', by: 0.1 };
    if (k === 'ArrowDown') return { handled: true, action: 'volume', by: -0.1 };
    if (k === 'Enter') return { handled: true, action: 'toggle-play' };
    return { handled: true, action: 'show' };
  }
  if (ARROWS.has(k)) return { handled: true, action: 'move-focus' };
  return { handled: false, action: 'show' };
}
