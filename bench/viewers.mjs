// Viewers for bench/viewer_cost: one headless Chromium, one page per offer.
// Usage: node viewers.mjs <dir> <count>
// Reads <dir>/offer-<i>.sdp, writes <dir>/answer-<i>.sdp, prints "READY" once every page
// decodes video, then every second "STATS <json>" with the received video bitrate per page,
// until <dir>/stop exists.
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium } from '../tests/e2e/chromium.mjs';

const [dir, countText] = process.argv.slice(2);
const count = Number(countText);
const browser = await launchChromium();

async function viewer(i) {
  const page = await browser.newPage();
  const offer = fs.readFileSync(path.join(dir, `offer-${i}.sdp`), 'utf8');
  const answer = await page.evaluate(async (sdp) => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.ontrack = (e) => {
      if (e.track.kind !== 'video') return;
      const v = document.createElement('video');
      v.muted = true;
      v.autoplay = true;
      v.srcObject = e.streams[0];
      document.body.appendChild(v);
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
      setTimeout(r, 5000);
    });
    return pc.localDescription.sdp;
  }, offer);
  fs.writeFileSync(path.join(dir, `answer-${i}.sdp.tmp`), answer);
  fs.renameSync(path.join(dir, `answer-${i}.sdp.tmp`), path.join(dir, `answer-${i}.sdp`));
  await page.waitForFunction(async () => {
    let ok = false;
    (await window.pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video' && s.framesDecoded > 0) ok = true;
    });
    return ok;
  }, null, { timeout: 60000, polling: 200 });
  return page;
}

const pages = await Promise.all(Array.from({ length: count }, (_, i) => viewer(i)));
console.log('READY');
const bytes = async (page) => page.evaluate(async () => {
  let b = 0, frames = 0;
  (await window.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') { b = s.bytesReceived; frames = s.framesDecoded; }
  });
  return { b, frames };
});
let last = await Promise.all(pages.map(bytes));
while (!fs.existsSync(path.join(dir, 'stop'))) {
  await new Promise((r) => setTimeout(r, 1000));
  const now = await Promise.all(pages.map(bytes));
  const kbps = now.map((n, i) => Math.round((n.b - last[i].b) * 8 / 1000));
  const fps = now.map((n, i) => n.frames - last[i].frames);
  console.log('STATS ' + JSON.stringify({ kbps, fps }));
  last = now;
}
await browser.close();
