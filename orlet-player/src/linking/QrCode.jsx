import { useMemo } from 'react';
import { qrModules } from './qr.js';

// A QR code that carries a pairing link to a phone's browser, with a
// two-module quiet zone on a white square.
export default function QrCode({ text }) {
  const { size, path } = useMemo(() => qrModules(text), [text]);
  const box = size + 4;
  return (
    <svg className="qr" viewBox={`-2 -2 ${box} ${box}`} role="img" aria-label="QR code to open the page on your phone">
      <rect x={-2} y={-2} width={box} height={box} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
