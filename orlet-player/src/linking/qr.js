// The QR code of a text as SVG path data: one unit square per dark module.
import qrcode from 'qrcode-generator';

export function qrModules(text) {
  const qr = qrcode(0, 'M');
  qr.addData(String(text ?? ''));
  qr.make();
  const size = qr.getModuleCount();
  const pieces = [];
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) if (qr.isDark(y, x)) pieces.push(`M${x} ${y}h1v1h-1z`);
  }
  return { size, path: pieces.join('') };
}
