// Viewers for bench/viewer_cost: one page per offer, ten pages to a headless Chromium.
// Usage: node viewers.mjs <dir> <count> [pages per browser, default 10]
// One browser receives every page's media in its one network process, on one thread: with some
// fifty pages of a 7.5 Mbit/s stream it cannot read its sockets fast enough and the kernel drops
// what overflows their receive buffers, so the figures would show the viewer's limit, not the
// host's. Ten pages to a browser keep each well within what it reads.
// Reads <dir>/offer-<i>.sdp, writes <dir>/answer-<i>.sdp, prints "READY" once every page
// decodes video, then every second "STATS kbps=<a,b,...> fps=<a,b,...>" with the received video
// bitrate and the frames decoded per page, until <dir>/stop exists. A page that fails prints
// "FAILED <i>: <what>" (with how far its connection got) and the script exits with status 1.
import fs from 'node:fs';
import path from 'node:path';

import { answerInPage, writeAnswer } from '../tests/e2e/answer_page.mjs';
import { launchChromium } from '../tests/e2e/chromium.mjs';

const [dir, countText, perText] = process.argv.slice(2);
const count = Number(countText);
const perBrowser = Math.max(1, Number(perText || 10));
const browsers = await Promise.all(Array.from({ length: Math.ceil(count / perBrowser) },
  () => launchChromium()));

// The page keeps its own figures up to date: waitForFunction takes a plain predicate (an async
// one returns a promise, which counts as true at once), and each STATS round reads them in one
// evaluate instead of awaiting getStats in every page.
async function viewer(i) {
  const page = await browsers[Math.floor(i / perBrowser)].newPage();
  const offer = fs.readFileSync(path.join(dir, `offer-${i}.sdp`), 'utf8');
  await page.evaluate(() => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.st = { bytes: 0, frames: 0, packets: 0, lost: 0 };
    pc.ontrack = (e) => {
      if (e.track.kind !== 'video') return;
      const v = document.createElement('video');
      v.muted = true;
      v.autoplay = true;
      v.srcObject = e.streams[0];
      document.body.appendChild(v);
    };
    setInterval(async () => {
      for (const s of (await pc.getStats()).values()) {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          window.st = { bytes: s.bytesReceived, frames: s.framesDecoded,
            packets: s.packetsReceived, lost: s.packetsLost };
        }
      }
    }, 200);
  });
  writeAnswer(path.join(dir, `answer-${i}.sdp`), await answerInPage(page, offer));
  try {
    await page.waitForFunction(() => window.st.frames > 0, null, { timeout: 60000, polling: 200 });
  } catch (e) {
    const where = await page.evaluate(() => ({ pc: window.pc.connectionState,
      ice: window.pc.iceConnectionState, ...window.st })).catch((x) => String(x));
    throw new Error(`no decoded frame: ${e.message.split('\n')[0]}; ${JSON.stringify(where)}`);
  }
  return page;
}

const pages = await Promise.all(Array.from({ length: count }, (_, i) => viewer(i).catch((e) => {
  console.log(`FAILED ${i}: ${e.message.split('\n')[0]}`);
  process.exit(1);
})));
console.log('READY');
const figures = (page) => page.evaluate(() => window.st);
// Per second of the time that really passed: with many pages a round of reading them all takes
// a good part of a second itself.
let last = await Promise.all(pages.map(figures));
let lastAt = Date.now();
while (!fs.existsSync(path.join(dir, 'stop'))) {
  await new Promise((r) => setTimeout(r, 1000));
  const now = await Promise.all(pages.map(figures));
  const at = Date.now();
  const seconds = (at - lastAt) / 1000;
  const kbps = now.map((n, i) => Math.round((n.bytes - last[i].bytes) * 8 / 1000 / seconds));
  const fps = now.map((n, i) => Math.round((n.frames - last[i].frames) / seconds));
  console.log(`STATS kbps=${kbps.join(',')} fps=${fps.join(',')}`);
  last = now;
  lastAt = at;
}
await Promise.all(browsers.map((b) => b.close()));
