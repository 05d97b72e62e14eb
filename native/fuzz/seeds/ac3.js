// Seeds of fuzz_ac3_syncframe: a few AC-3 and E-AC-3 syncframes from
// FFmpeg's encoders, in each of their sample rates and in channel layouts
// that change the fields read, and E-AC-3 frames with a cut last one.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

function seed(dir, { ffmpeg, tmp }) {
  const out = path.join(dir, 'ac3_syncframe');
  fs.mkdirSync(out, { recursive: true });
  const cases = [
    ['ac3', 48000, '5.1(side)'], ['ac3', 44100, 'stereo'], ['ac3', 32000, 'mono'], ['ac3', 48000, '2.1'],
    ['ac3', 48000, 'quad'], ['eac3', 48000, '5.1(side)'], ['eac3', 44100, 'stereo'], ['eac3', 32000, 'mono'],
    ['eac3', 48000, '3.0'], ['eac3', 48000, '4.0'],
  ];
  for (const [codec, rate, layout] of cases) {
    const name = `${codec}-${rate}-${layout.replace(/[^a-z0-9.]/g, '')}`;
    const file = path.join(tmp, name);
    // Three frames' worth of a sine.
    ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${rate}:duration=0.09`,
      '-af', `aformat=channel_layouts=${layout}`, '-c:a', codec, '-b:a', '96k', '-f', codec, file]);
    const frames = fs.readFileSync(file);
    fs.writeFileSync(path.join(out, name), frames);
    if (codec === 'eac3') fs.writeFileSync(path.join(out, `${name}-cut`), frames.subarray(0, frames.length - 7));
  }
}

module.exports = { seed };
