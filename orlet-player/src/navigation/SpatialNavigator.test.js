// @vitest-environment jsdom
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { focusNearWhenLost, placeFocus, pressedPlace, startSpatialNavigation } from './SpatialNavigator.js';

// jsdom lays nothing out: each button's box comes from its data-rect.
beforeAll(() => {
  const box = (el) => {
    const [left, top, width, height] = (el.dataset?.rect ?? '0 0 0 0').split(' ').map(Number);
    return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top };
  };
  Element.prototype.getBoundingClientRect = function rect() {
    return box(this);
  };
  Element.prototype.getClientRects = function rects() {
    return box(this).width ? [box(this)] : [];
  };
  Element.prototype.scrollIntoView = () => {};
});
afterEach(() => {
  document.body.replaceChildren();
});

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Two cards side by side, each with Use (left) and Remove (right).
function cards() {
  document.body.innerHTML = `
    <div class="grid">
      <article id="a"><div class="actions">
        <button id="use-a" data-rect="0 0 60 30">Use</button><button id="rm-a" data-rect="70 0 30 30">×</button>
      </div></article>
      <article id="b"><div class="actions">
        <button id="use-b" data-rect="300 0 60 30">Use</button><button id="rm-b" data-rect="370 0 30 30">×</button>
      </div></article>
    </div>`;
  return (id) => document.getElementById(id);
}

describe('the focus after a pressed control went away', () => {
  it('goes to the control beside it in the same card', async () => {
    const $ = cards();
    $('use-b').focus();
    const place = pressedPlace($('use-b'));
    $('use-b').remove();
    focusNearWhenLost(place);
    await wait(10);
    expect(document.activeElement.id).toBe('rm-b');
  });

  it('follows the latest press even when an earlier press has tries overdue', async () => {
    const $ = cards();
    // First press: card A's Use goes away and the focus lands beside it.
    $('use-a').focus();
    const first = pressedPlace($('use-a'));
    $('use-a').remove();
    focusNearWhenLost(first);
    await wait(10);
    expect(document.activeElement.id).toBe('rm-a');
    // A second press in one long task: by its end every try of the first
    // press is due, and the focus is lost once more.
    $('use-b').focus();
    const busyUntil = Date.now() + 250;
    while (Date.now() < busyUntil);
    const second = pressedPlace($('use-b'));
    $('use-b').remove();
    focusNearWhenLost(second);
    await wait(250);
    expect(document.activeElement.id).toBe('rm-b');
  });
});

describe('the focus ring of a focus the page places', () => {
  // The options each focus was asked with.
  function recorded() {
    document.body.innerHTML = '<button id="x" data-rect="0 0 60 30">X</button>';
    const el = document.getElementById('x');
    const asked = [];
    el.focus = (options) => asked.push(options);
    return { el, asked };
  }
  const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  const pointer = () => window.dispatchEvent(new Event('pointerdown'));

  it.each([
    ['no input yet', true, []],
    ['a key', true, [() => key('Enter')]],
    ['a click', false, [pointer]],
    ['a click, then a key', true, [pointer, () => key('m')]],
    ['a click with Shift and Control held', false, [() => key('Shift'), pointer, () => key('Control')]],
    ['a key, then a click', false, [() => key('Enter'), pointer]],
  ])('after %s: ring %s', (_, ring, inputs) => {
    const stop = startSpatialNavigation();
    try {
      const { el, asked } = recorded();
      for (const input of inputs) input();
      placeFocus(el);
      expect(asked).toEqual([ring ? { preventScroll: true, focusVisible: true } : { preventScroll: true }]);
    } finally {
      stop();
    }
  });
});

// A focus given past placeFocus (a bare .focus() or React's autoFocus) keeps
// WebKitGTK's guess of the ring, which is off after any click.
describe('the page places the focus only through placeFocus', () => {
  it('no module of the page calls .focus() or autoFocus itself', () => {
    const src = join(import.meta.dirname, '..');
    const offenders = [];
    const walk = (dir) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) walk(path);
        else if (/\.jsx?$/.test(entry.name) && !/\.test\.jsx?$/.test(entry.name) && !path.endsWith('SpatialNavigator.js')) {
          readFileSync(path, 'utf8')
            .split('\n')
            .forEach((line, i) => {
              if (/\.focus\(\s*(\)|\{)|\bautoFocus\b/.test(line)) offenders.push(`${path.slice(src.length + 1)}:${i + 1}: ${line.trim()}`);
            });
        }
      }
    };
    walk(src);
    expect(offenders).toEqual([]);
  });
});
