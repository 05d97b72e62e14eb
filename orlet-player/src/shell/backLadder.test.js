import { describe, expect, it } from 'vitest';
import { backStep } from './backLadder.js';

const at = (state) => ({
  manageOpen: false,
  accountOpen: false,
  addOpen: false,
  hasActive: true,
  hasSources: true,
  firstPullDone: true,
  detailOpen: false,
  view: 'home',
  canPlatformBack: false,
  ...state,
});
const ESC = { key: 'Escape' };
const BACKSPACE = { key: 'Backspace' };
const TIZEN_BACK = { key: 'Unidentified', keyCode: 10009 };

describe('the back key ladder', () => {
  it.each([
    ['closes the manage dialog first', ESC, false, { manageOpen: true, accountOpen: true, detailOpen: true }, 'close-manage'],
    ['then the account dialog', ESC, false, { accountOpen: true, addOpen: true }, 'close-account'],
    ['closes the add form when a playlist is in use', ESC, false, { addOpen: true, view: 'settings' }, 'close-add'],
    ['keeps the add form without a playlist: leaving means signing out', ESC, false, { addOpen: true, hasActive: false, hasSources: false }, 'sign-out'],
    ['never signs out before the first pull has ended', ESC, false, { hasActive: false, hasSources: false, firstPullDone: false, view: 'live' }, 'home'],
    ['closes a film or series page', TIZEN_BACK, false, { detailOpen: true, view: 'movie' }, 'close-detail'],
    ['goes home from another section', ESC, false, { view: 'settings' }, 'home'],
    ['leaves the TV app from home', { key: 'GoBack' }, false, { canPlatformBack: true }, 'platform-back'],
    ['does nothing at home elsewhere', ESC, false, {}, undefined],
    ['Backspace outside a text field closes a page', BACKSPACE, false, { detailOpen: true }, 'close-detail'],
    ['Backspace goes home', BACKSPACE, false, { view: 'live' }, 'home'],
    ['Backspace never signs out', BACKSPACE, false, { hasActive: false, hasSources: false, view: 'live' }, 'home'],
    ['Backspace never leaves the TV app', BACKSPACE, false, { canPlatformBack: true }, undefined],
    ['Backspace in a text field deletes a character', BACKSPACE, true, { view: 'live', detailOpen: true }, undefined],
    ['other keys pass', { key: 'ArrowLeft' }, false, { view: 'live' }, undefined],
  ])('%s', (_, event, inTextField, state, step) => {
    expect(backStep(event, inTextField, at(state))).toBe(step);
  });
});
