// A viewer in headless Chromium for the WebRTC engine's end-to-end test.
//
// Usage: node rtc_viewer.mjs <offer.sdp> <answer-out.sdp> [close|vanish]
// Answers the host's offer in a page, writes the answer (with all candidates) to the second file,
// then waits until the connection carries what the host sends and prints one line
// "RESULT <json>" with what the page saw. Then it leaves: "close" closes the peer connection as
// a page does, "vanish" kills the browser without a word. Exits 0 when the result was collected.
import fs from 'node:fs';
import { answerInPage, writeAnswer } from './answer_page.mjs';
import { launchChromiumServer } from './chromium.mjs';

const [offerPath, answerPath, leave = 'close'] = process.argv.slice(2);
const offer = fs.readFileSync(offerPath, 'utf8');

// A server of its own, so that "vanish" can kill the browser.
const { server, browser } = await launchChromiumServer();
try {
  const page = await browser.newPage();
  page.on('console', (m) => console.error('page: ' + m.text()));

  await page.evaluate(() => {
    const pc = new RTCPeerConnection();
    const seen = { tracks: [], channels: {}, echo: null };
    window.pc = pc;
    window.seen = seen;
    window.streams = {};
    pc.ontrack = (e) => {
      const ids = e.streams.map((s) => s.id);
      seen.tracks.push({ kind: e.track.kind, id: e.track.id, streams: ids });
      if (e.streams[0]) window.streams[e.streams[0].id] = e.streams[0];
    };
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      const rec = { ordered: ch.ordered, maxRetransmits: ch.maxRetransmits, open: false };
      seen.channels[ch.label] = rec;
      ch.onopen = () => { rec.open = true; };
      if (ch.readyState === 'open') rec.open = true;
      if (ch.label === 'ctl') {
        window.ctl = ch;
        ch.onmessage = (m) => { seen.echo = m.data; };
      }
    };
  });
  writeAnswer(answerPath, await answerInPage(page, offer));

  const result = await page.evaluate(async () => {
    const pc = window.pc, seen = window.seen;
    const until = async (what, ok, ms = 40000) => {
      const end = Date.now() + ms;
      while (!(await ok())) {
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    await until('connection', () => pc.connectionState === 'connected');
    await until('four channels', () =>
      ['ctl', 'input', 'mouse', 'pad'].every((l) => seen.channels[l] && seen.channels[l].open));

    // The picture of the first monitor, decoded in a video element.
    await until('stream mon-0', () => !!window.streams['mon-0']);
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = window.streams['mon-0'];
    document.body.appendChild(video);
    await video.play().catch(() => {});
    const frame = await new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('no video frame')), 40000);
      video.requestVideoFrameCallback((now, meta) => resolve({ width: meta.width, height: meta.height }));
    });

    window.ctl.send('hello host');
    await until('echo on ctl', () => seen.echo !== null, 10000);

    const stats = async () => {
      const out = { video: null, audio: null, remoteOutbound: 0 };
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video' && (s.framesDecoded || 0) > 0) {
          out.video = { framesDecoded: s.framesDecoded, width: s.frameWidth, height: s.frameHeight };
        }
        if (s.type === 'inbound-rtp' && s.kind === 'audio' && (s.packetsReceived || 0) > 0) {
          out.audio = { packetsReceived: s.packetsReceived };
        }
        if (s.type === 'remote-outbound-rtp') out.remoteOutbound++;
      });
      return out;
    };
    let st;
    await until('audio and sender reports', async () => {
      st = await stats();
      return st.video && st.audio && st.remoteOutbound > 0;
    });
    return { tracks: seen.tracks, channels: seen.channels, echo: seen.echo, frame, stats: st };
  });
  console.log('RESULT ' + JSON.stringify(result));
  // Stay until the host has seen transport feedback and receiver reports (it says so by
  // writing the file "leave" beside the answer), then leave as a closing viewer does.
  const leaveFile = answerPath.replace(/[^/]*$/, 'leave');
  const until = Date.now() + 60000;
  while (!fs.existsSync(leaveFile)) {
    if (Date.now() > until) throw new Error('the host never said to leave');
    await new Promise((r) => setTimeout(r, 50));
  }
  if (leave === 'vanish') {
    server.process().kill('SIGKILL');
  } else {
    await page.evaluate(() => window.pc.close());
    await new Promise((r) => setTimeout(r, 500));
  }
} catch (err) {
  console.log('ERROR ' + (err && err.message ? err.message : String(err)));
  process.exitCode = 1;
} finally {
  await browser.close().catch(() => {});
  await server.close().catch(() => {});
}
