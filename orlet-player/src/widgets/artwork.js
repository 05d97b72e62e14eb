// Pictures of catalogue items: generated artwork for items without one, the
// poster size to ask the image service for, and picture addresses made safe
// for a CSS background.

const HUES = [212, 218, 224, 230, 236, 242, 248, 254];

// Two colours of the blue-grey range that the same text always gets.
export function generatedArtwork(text) {
  let h = 0;
  for (const ch of String(text ?? '')) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  const a = HUES[h % 8];
  const b = HUES[(h >>> 3) % 8];
  return {
    background:
      `radial-gradient(120% 90% at 20% 10%, hsl(${a} 16% 30% / .9), transparent 62%), ` +
      `linear-gradient(160deg, hsl(${b} 14% 22%), hsl(${a} 16% 13%))`,
    accent: `hsl(${a} 22% 78%)`,
  };
}

// The image service that offers each picture in several widths; its address
// is configuration (a test page points it at a loopback server).
let imageServiceHost = 'image.tmdb.org';

export function setImageServiceHost(host) {
  imageServiceHost = String(host).toLowerCase();
}

export const POSTER_WIDTHS = [92, 154, 185, 342, 500, 780];
const SIZE_SEGMENT = /^(?:original|w\d+|w\d+_and_h\d+_[a-z0-9]+)$/i;

// The address of the picture at no more than the wanted width: only the
// image service's addresses change, and a picture already at or below the
// chosen width stays as it is.
export function posterSize(address, wanted) {
  if (!address) return address;
  let url;
  try {
    url = new URL(address);
  } catch {
    return address;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.host !== imageServiceHost) return address;
  const [empty, t, p, size, ...rest] = url.pathname.split('/');
  if (empty !== '' || t !== 't' || p !== 'p' || !SIZE_SEGMENT.test(size ?? '') || rest.join('/') === '') {
    return address;
  }
  const chosen = POSTER_WIDTHS.find((w) => w >= wanted) ?? 780;
  const plain = /^w(\d+)$/i.exec(size);
  if (plain && Number(plain[1]) <= chosen) return address;
  url.pathname = ['', 't', 'p', `w${chosen}`, ...rest].join('/');
  return url.href;
}

// Provider pictures reach CSS as url("…"): only web and inline picture
// addresses are taken, and nothing in them can end the string or the url().
const CSS_PICTURE = /^(?:https?:|data:image\/)/i;
const CSS_STRING_ESCAPES = { '"': '%22', '\\': '\\5c ', '\n': '\\a ', '\r': '\\d ', '\f': '\\c ' };

export function cssUrl(address) {
  if (typeof address !== 'string' || !CSS_PICTURE.test(address)) return null;
  return `url("${address.replace(/["\\\n\r\f]/g, (c) => CSS_STRING_ESCAPES[c])}")`;
}

// The inline style of a block that shows a picture as its background, or the
// name's generated artwork when there is no usable picture.
export function pictureBackground(address, name) {
  const image = cssUrl(address);
  return image ? { backgroundImage: image } : { background: generatedArtwork(name).background };
}

const CLOCK = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

// The local time of day, two-digit hours and minutes in the browser's locale.
export function formatClock(ms) {
  return CLOCK.format(new Date(ms));
}
