// A viewer whose network can stall, for the WebRTC engine's end-to-end tests.
//
// Usage: node stall_viewer.mjs <offer.sdp> <answer-out.sdp>
// Answers the host's offer in a page of a browser of its own, writes the answer (with all
// candidates) to the second file, then prints "FRAMES <n>" (video frames decoded so far) every
// 200 ms. Once the file "<answer-out.sdp>.stall" exists it stops the whole browser (SIGSTOP to
// its process group): from then on nothing reads its sockets, as for a viewer whose network
// stalled, and the kernel drops what the host sends it once their buffers are full. It prints
// "STALLED" and waits for "<answer-out.sdp>.end" (which also ends a viewer that never stalled),
// lets the browser go on and exits 0.
import fs from 'node:fs';
import { answerInPage, writeAnswer } from './answer_page.mjs';
import { launchChromiumServer } from './chromium.mjs';

const [offerPath, answerPath] = process.argv.slice(2);
const offer = fs.readFileSync(offerPath, 'utf8');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const { server, browser } = await launchChromiumServer();
// The browser leads a process group of its own (as playwright starts it): its helpers, the
// network process among them, stop with it.
const group = -server.process().pid;
let stalled = false;
try {
  const page = await browser.newPage();
  await page.evaluate(() => {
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
  });
  writeAnswer(answerPath, await answerInPage(page, offer));

  const frames = () => page.evaluate(async () => {
    for (const s of (await window.pc.getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') return s.framesDecoded || 0;
    }
    return 0;
  });
  const end = () => fs.existsSync(answerPath + '.end');
  while (!fs.existsSync(answerPath + '.stall') && !end()) {
    console.log(`FRAMES ${await frames()}`);
    await sleep(200);
  }
  if (!end()) {
    process.kill(group, 'SIGSTOP');
    stalled = true;
    console.log('STALLED');
    while (!end()) await sleep(100);
  }
} catch (err) {
  console.log('ERROR ' + (err && err.message ? err.message : String(err)));
  process.exitCode = 1;
} finally {
  if (stalled) process.kill(group, 'SIGCONT');
  await browser.close().catch(() => {});
  await server.close().catch(() => {});
}
