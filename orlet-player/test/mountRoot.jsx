// A React root in a fresh container for each test of a file (jsdom):
//   const view = mountRoot(); … view.render(<X />); view.$('.a'); view.all('.b')
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

export function mountRoot() {
  const view = {};
  beforeEach(() => {
    // jsdom lays nothing out and scrolls nothing.
    Element.prototype.scrollIntoView ??= () => {};
    Element.prototype.scrollTo ??= () => {};
    view.container = document.createElement('div');
    document.body.append(view.container);
    view.root = createRoot(view.container);
  });
  afterEach(() => {
    act(() => view.root.unmount());
    view.container.remove();
  });
  view.render = (element) => act(() => view.root.render(element));
  view.$ = (selector) => view.container.querySelector(selector);
  view.all = (selector) => [...view.container.querySelectorAll(selector)];
  view.texts = (selector) => view.all(selector).map((e) => e.textContent);
  return view;
}
