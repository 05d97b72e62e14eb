// Films for the player's browser tests, named on make-films' command line:
//
//   direct.mp4         10 s 640x360 H.264 and AAC, the index first: a file a
//                      web view plays by itself
//   unconvertible.mp4  6 s 320x180 VP8 and Vorbis in WebM under an .mp4 name:
//                      FFmpeg cannot put VP8 into MP4, so its conversion fails
//                      for a reason that is not the provider's, while a web
//                      view plays the file as it is
//   ac3.mkv            40 s 640x360 H.264 with one AC-3 5.1 track "fra"
//   heavy.mkv          40 s 640x360 H.264 (noisy, about 36 MB) and AAC: a
//                      film whose middle lies far beyond what a reader's
//                      first probes fetch, for a provider that drops it there
//   seek.mkv           20 min of 320x180 H.264 and AAC, a 10 s piece repeated:
//                      too much to buffer at once, so a far seek needs a new stream
//   tracks.mkv         3 min of 640x360 H.264 (a key frame every 4 s, B-frames;
//                      testsrc2 shows the time and frame number), AAC stereo
//                      "eng", AC-3 5.1 "fra" and SubRip "eng" with a cue every
//                      10 s: a film whose picture a track change must not spoil
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// One cue every 10 s, two seconds long.
function everyTenSeconds(seconds) {
  const time = (t) => `00:${String(Math.floor(t / 60)).padStart(2, '0')}:${String(t % 60).padStart(2, '0')},000`;
  const cues = [];
  for (let t = 1, n = 1; t < seconds; t += 10, n++) cues.push(`${n}\n${time(t)} --> ${time(t + 2)}\nCue ${n} in English\n`);
  return cues.join('\n');
}

function makers(dir, { ffmpeg }) {
  return {
    'tracks.mkv': (out) => {
      const srt = path.join(dir, `.tracks.${process.pid}.srt`);
      try {
        fs.writeFileSync(srt, everyTenSeconds(180));
        ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=180',
          '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=180',
          '-f', 'lavfi', '-i', 'sine=frequency=220:sample_rate=48000:duration=180', '-i', srt,
          '-filter_complex', '[2:a]pan=5.1(side)|FL=c0|FR=c0|FC=c0|LFE=c0|SL=c0|SR=c0[a51]',
          '-map', '0:v', '-map', '1:a', '-map', '[a51]', '-map', '3:s',
          '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '30', '-g', '100', '-keyint_min', '100',
          '-sc_threshold', '0', '-pix_fmt', 'yuv420p',
          '-c:a:0', 'aac', '-ac:a:0', '2', '-b:a:0', '96k', '-c:a:1', 'ac3', '-b:a:1', '192k', '-c:s', 'srt',
          '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=fra', '-metadata:s:a:1', 'title=Français 5.1',
          '-metadata:s:s:0', 'language=eng', '-disposition:a:0', 'default', '-disposition:a:1', '0',
          '-f', 'matroska', out]);
      } finally {
        fs.rmSync(srt, { force: true });
      }
    },
    'seek.mkv': (out) => {
      const piece = path.join(dir, `.seek-piece.${process.pid}.mkv`);
      try {
        ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=10',
          '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=10',
          '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '30', '-g', '50', '-keyint_min', '50',
          '-sc_threshold', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', '-b:a', '64k',
          '-f', 'matroska', piece]);
        ffmpeg(['-stream_loop', '119', '-i', piece, '-c', 'copy', '-f', 'matroska', out]);
      } finally {
        fs.rmSync(piece, { force: true });
      }
    },
    'heavy.mkv': (out) =>
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=40,noise=alls=25:allf=t',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=40',
        '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '30', '-g', '50', '-keyint_min', '50',
        '-sc_threshold', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', '-b:a', '96k', '-f', 'matroska', out]),
    'ac3.mkv': (out) =>
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=40',
        '-f', 'lavfi', '-i', 'sine=frequency=220:sample_rate=48000:duration=40',
        '-filter_complex', '[1:a]pan=5.1(side)|FL=c0|FR=c0|FC=c0|LFE=c0|SL=c0|SR=c0[a51]', '-map', '0:v', '-map', '[a51]',
        '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '30', '-g', '50', '-pix_fmt', 'yuv420p',
        '-c:a', 'ac3', '-b:a', '192k', '-metadata:s:a:0', 'language=fra', '-f', 'matroska', out]),
    'direct.mp4': (out) =>
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=10',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=10',
        '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '30', '-g', '50', '-pix_fmt', 'yuv420p',
        '-c:a', 'aac', '-ac', '2', '-b:a', '96k', '-movflags', '+faststart', '-f', 'mp4', out]),
    'unconvertible.mp4': (out) =>
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=6',
        '-f', 'lavfi', '-i', 'sine=frequency=330:sample_rate=48000:duration=6',
        '-c:v', 'libvpx', '-b:v', '300k', '-deadline', 'realtime', '-c:a', 'libvorbis', '-f', 'webm', out]),
  };
}

module.exports = { makers, TEST_FILMS: [], BENCH_FILMS: [] };
