import LogoMark from './LogoMark.jsx';

export function shownPercentage(pct) {
  if (pct === undefined || pct === null) return null;
  return Math.min(100, Math.max(0, Math.round(pct)));
}

// The logo filling from the bottom as loading progresses; without a
// percentage the style sheet animates the fill.
export default function LoadingMark({ pct, label, size = 88 }) {
  const shown = shownPercentage(pct);
  const cut = 100 - (shown ?? 0);
  return (
    <div
      className={shown === null ? 'loading-mark indeterminate' : 'loading-mark'}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={shown ?? undefined}
      aria-label={label || 'Loading'}
    >
      <div className="loading-mark-logo" style={{ width: size, height: size }}>
        <LogoMark size={size} />
        <div className="loading-mark-fill" style={{ clipPath: `inset(${cut}% 0 0 0)` }}>
          <LogoMark size={size} />
        </div>
      </div>
      <div className="loading-mark-pct">{shown === null ? '' : `${shown}%`}</div>
      {label ? <div className="loading-mark-label">{label}</div> : null}
    </div>
  );
}
