// The built-in converter's output in Chromium's media source: a film
// converted by the helper (BRELLOWIND_CONVERT) plays to its end, also when
// it comes in two answers, the first limited by `d` and the second
// continuing it with `next`. (This Chromium plays H.264 and AAC only; the
// native tests check the other codecs with FFmpeg.)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { startHelper } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)));
// The films the native tests make, shared with them.
const films = resolve(repo, process.env.BUILD_DIR ?? 'build', 'tests', 'films');

// In the page: feeds the answers of `urls`, one after the other, into one
// SourceBuffer, then plays the whole at 16 times the speed to its end. A
// "{session}" in a url stands for the previous answer's X-Session.
async function playThrough(page, urls) {
  return page.evaluate(async (urls) => {
    const video = document.createElement('video');
    video.muted = true;
    document.body.append(video);
    const source = new MediaSource();
    video.src = URL.createObjectURL(source);
    await new Promise((ok) => source.addEventListener('sourceopen', ok, { once: true }));
    let buffer = null;
    const heads = [];
    for (const url of urls) {
      const answer = await fetch(url.replace('{session}', heads.length ? heads[heads.length - 1].session : ''));
      if (answer.status !== 200) return { status: answer.status, text: await answer.text() };
      heads.push({ codecs: answer.headers.get('X-Codecs'), session: answer.headers.get('X-Session') });
      if (!buffer) {
        const type = `video/mp4; codecs="${answer.headers.get('X-Codecs')}"`;
        if (!MediaSource.isTypeSupported(type)) return { unsupported: type };
        buffer = source.addSourceBuffer(type);
      }
      const reader = answer.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        buffer.appendBuffer(value);
        await new Promise((ok, fail) => {
          buffer.addEventListener('updateend', ok, { once: true });
          buffer.addEventListener('error', () => fail(new Error('append failed')), { once: true });
        });
      }
    }
    source.endOfStream();
    const ranges = [];
    for (let i = 0; i < video.buffered.length; i++) ranges.push([video.buffered.start(i), video.buffered.end(i)]);
    video.currentTime = ranges[0][0];
    video.playbackRate = 16;
    const ended = new Promise((ok) => video.addEventListener('ended', ok, { once: true }));
    await video.play();
    await Promise.race([ended, new Promise((ok) => setTimeout(ok, 30000))]);
    return {
      heads,
      ranges,
      ended: video.ended,
      currentTime: video.currentTime,
      duration: video.duration,
      error: video.error && video.error.message,
      frames: video.getVideoPlaybackQuality().totalVideoFrames,
    };
  }, urls);
}

describe('the built-in converter in the media source', () => {
  let provider;
  let helper;
  let browser;
  let page;
  let remux;

  before(async () => {
    execFileSync(process.execPath, [resolve(repo, 'testkit/provider/make-films.js'), films, 'film.mkv', 'film.mp4'],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    provider = await startTestProvider(['--media-dir', films]);
    browser = await launchBrowser();
    page = browser.page;
    remux = (film, more = '') =>
      `${helper.prefix.replace('/proxy/', '/remux/')}?url=${encodeURIComponent(`${provider.origin}/movie/u/p/${film}`)}${more}`;
  });

  // A helper of each test's own: the pacing gate's minute, the ends cache
  // and the parked sessions start empty, whatever the earlier tests asked.
  beforeEach(async () => {
    helper = await startHelper({ env: { BRELLOWIND_CONVERT: '1' } });
    await page.goto(`${helper.origin}/`);
  });

  afterEach(async () => {
    await page?.goto('about:blank');
    await helper?.stop();
  });

  after(async () => {
    await browser?.close();
    await provider?.stop();
  });

  for (const film of ['film.mkv', 'film.mp4']) {
    test(`${film} plays to its end`, async () => {
      const r = await playThrough(page, [remux(film)]);
      assert.equal(r.error, null, JSON.stringify(r));
      assert.equal(r.heads[0].codecs, 'avc1.64001e,mp4a.40.2');
      assert.equal(r.ranges.length, 1, JSON.stringify(r.ranges));
      assert.ok(r.ranges[0][1] > 19.9, JSON.stringify(r.ranges));
      assert.ok(r.ended, JSON.stringify(r));
      assert.ok(r.currentTime > 19.9, JSON.stringify(r));
      assert.ok(r.frames >= 400, JSON.stringify(r));
    });
  }

  test('a limited answer and its continuation play as one film', async () => {
    const r = await playThrough(page, [remux('film.mkv', '&d=6'), remux('film.mkv', '&next={session}')]);
    assert.equal(r.error, null, JSON.stringify(r));
    assert.equal(r.heads.length, 2);
    assert.equal(r.heads[1].session, r.heads[0].session, 'the continuation keeps the session');
    assert.equal(r.ranges.length, 1, JSON.stringify(r.ranges));
    assert.ok(r.ranges[0][1] > 19.9, JSON.stringify(r.ranges));
    assert.ok(r.ended && r.currentTime > 19.9, JSON.stringify(r));
  });
});
