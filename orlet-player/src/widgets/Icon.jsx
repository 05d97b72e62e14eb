import { ICON_PATHS } from './icons.js';

// A stroke icon in the current text colour; `fill` also fills it (a filled
// play triangle, a star that is on). An unknown name draws nothing.
export default function Icon({ name, size = 20, fill = false }) {
  const d = ICON_PATHS[name];
  return (
    <svg
      className="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill ? 'currentColor' : 'none'}
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {d ? <path d={d} /> : null}
    </svg>
  );
}
