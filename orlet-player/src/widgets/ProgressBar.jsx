// A thin bar of a watched or loaded share (0 to 100).
export default function ProgressBar({ pct, className }) {
  return (
    <div
      className={className ? `progress ${className}` : 'progress'}
      role="progressbar"
      aria-valuenow={pct}
      aria-valuemin={0}
      aria-valuemax={100}
    >
      <span style={{ width: `${pct}%` }} />
    </div>
  );
}
