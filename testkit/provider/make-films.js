#!/usr/bin/env node
// Generates the test films with Debian's ffmpeg, once: a film already in the
// folder is kept, so that a test run pays for each film at most once.
//
//   node make-films.js DIR [NAME...]
//
// Without names it makes the films the native tests use; "bench" adds the
// 1080p film of the benchmarks. Each file is written under a temporary name
// and renamed when complete, so a reader never sees half a film. The folder
// is what server.js serves with --media-dir, at /movie/u/p/{name}.
//
//   film.mkv     20 s 640x360 H.264 (key frame every 2 s), AAC stereo "eng"
//                (default), AC-3 5.1 "fra" titled "Français 5.1", SubRip
//                "eng", ASS "fra" (forced)
//   film.mp4     the same tracks; both subtitles as mov_text
//   film.avi     video and both audio tracks (AVI carries no subtitles)
//   film.flv     video and the AAC track (FLV carries one audio track)
//   hevc.mkv     6 s 640x360 HEVC with AAC stereo
//   noaudio.mkv  6 s 640x360 H.264, no audio
//   long.mkv     2 hours of a still picture at 1 frame/s (Duration 02:00:00.00)
//   film1080.mkv 20 s 1920x1080 H.264 with the same audio (bench only)
//   big.mkv      20 s 640x360 H.264 of noise (about 65 MB, key frame every
//   big.mp4      2 s) with AAC stereo, larger than the sockets' buffers;
//                the MP4's movie box at the end (made by name only)
//
// Every module in films/ adds makers of its own (see films/matroska.js).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SRT = `1
00:00:01,000 --> 00:00:03,000
First cue in English

2
00:00:05,000 --> 00:00:07,500
Second cue in English

3
00:00:09,000 --> 00:00:11,000
Third cue in English

4
00:00:13,000 --> 00:00:15,000
Fourth cue in English
`;

const ASS = `[Script Info]
ScriptType: v4.00+
PlayResX: 640
PlayResY: 360

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:02.00,0:00:04.00,Default,,0,0,0,,Premier sous-titre
Dialogue: 0,0:00:12.00,0:00:14.00,Default,,0,0,0,,Deuxième sous-titre
`;

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

// The picture and the two audio tracks of the films with sound, `seconds`
// long at `size`; the 5.1 track is one sine on every channel.
function sources(seconds, size) {
  return [
    '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=220:sample_rate=48000:duration=${seconds}`,
  ];
}
const SURROUND = ['-filter_complex', '[2:a]pan=5.1(side)|FL=c0|FR=c0|FC=c0|LFE=c0|SL=c0|SR=c0[a51]'];
// A key frame every 2 s, and only there.
const H264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '30', '-g', '50', '-keyint_min', '50',
  '-sc_threshold', '0', '-pix_fmt', 'yuv420p'];
const AUDIO = ['-c:a:0', 'aac', '-ac:a:0', '2', '-b:a:0', '96k', '-c:a:1', 'ac3', '-b:a:1', '192k',
  '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=fra',
  '-metadata:s:a:1', 'title=Français 5.1', '-disposition:a:0', 'default', '-disposition:a:1', '0'];

function makers(dir) {
  const srt = path.join(dir, 'eng.srt');
  const ass = path.join(dir, 'fra.ass');
  const subtitles = () => {
    if (!fs.existsSync(srt)) fs.writeFileSync(srt, SRT);
    if (!fs.existsSync(ass)) fs.writeFileSync(ass, ASS);
  };
  const film = (seconds, size, container, out) => {
    subtitles();
    const subs = container === 'mkv' || container === 'mp4';
    const args = [...sources(seconds, size)];
    if (subs) args.push('-i', srt, '-i', ass);
    args.push('-map', '0:v', '-map', '1:a');
    if (container !== 'flv') args.push(...SURROUND, '-map', '[a51]');
    if (subs) {
      const codec = container === 'mkv' ? ['-c:s:0', 'srt', '-c:s:1', 'ass'] : ['-c:s', 'mov_text'];
      args.push('-map', '3:s', '-map', '4:s', ...codec,
        '-metadata:s:s:0', 'language=eng', '-metadata:s:s:1', 'language=fra', '-disposition:s:1', 'forced');
    }
    args.push(...H264, ...(container === 'flv'
      ? ['-c:a', 'aac', '-ac', '2', '-b:a', '96k']
      : AUDIO), '-f', container === 'mkv' ? 'matroska' : container, out);
    ffmpeg(args);
  };
  // Noise on every picture keeps the encoder from making it small.
  const big = (format, out) =>
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=20',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=20',
      '-vf', 'noise=alls=40:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '21', '-g', '50',
      '-keyint_min', '50', '-sc_threshold', '0', '-pix_fmt', 'yuv420p',
      '-c:a', 'aac', '-ac', '2', '-b:a', '96k', '-f', format, out]);
  return {
    'film.mkv': (out) => film(20, '640x360', 'mkv', out),
    'film.mp4': (out) => film(20, '640x360', 'mp4', out),
    'film.avi': (out) => film(20, '640x360', 'avi', out),
    'film.flv': (out) => film(20, '640x360', 'flv', out),
    'film1080.mkv': (out) => film(20, '1920x1080', 'mkv', out),
    'big.mkv': (out) => big('matroska', out),
    'big.mp4': (out) => big('mp4', out),
    'hevc.mkv': (out) =>
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=6',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=6',
        '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'keyint=50:min-keyint=50:log-level=error',
        '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', '-b:a', '96k', '-f', 'matroska', out]),
    'noaudio.mkv': (out) =>
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=6', ...H264, '-f', 'matroska', out]),
    'long.mkv': (out) =>
      ffmpeg(['-f', 'lavfi', '-i', 'color=c=navy:size=320x180:rate=1:duration=7200',
        '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '60', '-pix_fmt', 'yuv420p', '-f', 'matroska', out]),
  };
}

const TEST_FILMS = ['film.mkv', 'film.mp4', 'film.avi', 'film.flv', 'hevc.mkv', 'noaudio.mkv', 'long.mkv'];

// Each module of films/ exports makers(dir, { ffmpeg, run }) and the names of
// its films that the tests use (TEST_FILMS) and that the benchmarks use (BENCH_FILMS).
const MODULES = fs.readdirSync(path.join(__dirname, 'films'))
  .filter((f) => f.endsWith('.js')).sort().map((f) => require(path.join(__dirname, 'films', f)));

function run(program, args) {
  execFileSync(program, args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

function main() {
  const [dir, ...names] = process.argv.slice(2);
  if (!dir) {
    process.stderr.write('usage: make-films.js DIR [NAME...|bench]\n');
    process.exit(2);
  }
  fs.mkdirSync(dir, { recursive: true });
  const all = makers(dir);
  for (const m of MODULES) Object.assign(all, m.makers(dir, { ffmpeg, run }));
  let wanted = names.length ? names : [...TEST_FILMS, ...MODULES.flatMap((m) => m.TEST_FILMS || [])];
  wanted = wanted.flatMap((n) => (n === 'bench'
    ? ['film.mkv', 'film1080.mkv', ...MODULES.flatMap((m) => m.BENCH_FILMS || [])] : [n]));
  for (const name of wanted) {
    const make = all[name];
    if (!make) {
      process.stderr.write(`make-films: no film named ${name}\n`);
      process.exit(2);
    }
    const out = path.join(dir, name);
    if (fs.existsSync(out)) continue;
    const tmp = path.join(dir, `.${name}.${process.pid}.part`);
    try {
      make(tmp);
      fs.renameSync(tmp, out);
    } catch (err) {
      fs.rmSync(tmp, { force: true });
      process.stderr.write(`make-films: ${name}: ${err.message}\n`);
      process.exit(1);
    }
  }
}

main();
