// Draws the poster's resting shadow once, as the page's picture of it
// (orlet-player/src/styles/poster-shadow.png): what the box shadow
// `0 6px 16px rgb(0 0 0 / 0.25)` paints round a box with a 10 px rounding,
// nothing of it under the box, the box at 40..160 of 200 x 200 pixels. The
// style sheet draws it round each poster by `border-image` (80 px slices,
// 40 px outside), where a blurred box shadow was worked out again for every
// poster painted. Chromium draws it from the same shadow as an SVG.
//
//   cd e2e && node gallery/posterShadow.mjs
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../lib/browser.mjs';

const OUT = fileURLToPath(new URL('../../orlet-player/src/styles/poster-shadow.png', import.meta.url));
const SVG =
  "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='200'>" +
  "<filter id='b' x='-50%' y='-50%' width='200%' height='200%'><feGaussianBlur stdDeviation='8'/></filter>" +
  "<mask id='m'><rect width='200' height='200' fill='#fff'/><rect x='40' y='40' width='120' height='120' rx='10'/></mask>" +
  "<rect x='40' y='46' width='120' height='120' rx='10' fill-opacity='0.25' filter='url(#b)' mask='url(#m)'/></svg>";

const browser = await launchBrowser({ viewport: { width: 400, height: 400 } });
try {
  await browser.page.setContent(
    `<style>html,body{margin:0;background:transparent}</style><img src="data:image/svg+xml,${encodeURIComponent(SVG)}">`,
  );
  await browser.page.waitForFunction(() => document.images[0].complete && document.images[0].naturalWidth > 0);
  await browser.page.screenshot({ path: OUT, omitBackground: true, clip: { x: 0, y: 0, width: 200, height: 200 } });
  console.log(`wrote ${OUT}`);
} finally {
  await browser.close();
}
