import LogoMark from './LogoMark.jsx';

// The logo with the product's name; the style sheet draws "quor" light and
// "vellan" bold.
export default function Wordmark({ size = 22 }) {
  return (
    <span className="wordmark" style={{ fontSize: size }}>
      <LogoMark size={Math.round(1.45 * size)} />
      <span>
        quor<b>vellan</b>
      </span>
    </span>
  );
}
