// What the back key does in the signed-in page: the first step that
// applies, from the innermost dialog out to leaving the app.
import { isBackKey } from '../navigation/SpatialNavigator.js';

// Leaving the account on this device cannot be undone from here: a device
// account comes back only with a code from another linked device.
export const SIGN_OUT_CONFIRM =
  'Unlink this device? To come back to this account later, you need a code from another device that uses it.';

// `state`: manageOpen, accountOpen, addOpen, hasActive, hasSources,
// firstPullDone, detailOpen, view, canPlatformBack. Returns the step's name,
// or none when the key is not for the ladder (its default stays).
export function backStep(event, inTextField, state) {
  const back = isBackKey(event);
  if (!back && !(event.key === 'Backspace' && !inTextField)) return undefined;
  if (state.manageOpen) return 'close-manage';
  if (state.accountOpen) return 'close-account';
  if (state.addOpen && state.hasActive) return 'close-add';
  if (!state.hasSources && state.firstPullDone && back) return 'sign-out';
  if (state.detailOpen) return 'close-detail';
  if (state.view !== 'home') return 'home';
  if (back && state.canPlatformBack) return 'platform-back';
  return undefined;
}
