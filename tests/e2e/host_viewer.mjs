// Viewers of a real host in headless Chromium, speaking the host's signalling protocol as a
// trusted device: greeting, signed `auth`, `ready`, the offer and the answer, then the data
// channels. Used by the fault drills and by bench/measure.
//
//   node host_viewer.mjs keys <dir> <n>       makes n device keys (dir/key-<i>.jwk) and prints
//                                             their public halves as one JSON array
//   node host_viewer.mjs hold <dir> <port>    viewer 0 subscribes to monitor 0, presses Shift and
//                                             the left button, prints "HELD <chromium pid>" and
//                                             stays until killed
//   node host_viewer.mjs ttff <dir> <port> <k>  k connections one after another, each printing
//                                             "TTFF <ms>" from the socket's open to the first
//                                             decoded frame, ending with `bye`
//   node host_viewer.mjs watch <dir> <port> <n>  n viewers of monitor 0 (pages of one browser),
//                                             "READY" once all decode; stays until stdin closes
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

const [mode, dir, portText, countText] = process.argv.slice(2);

if (mode === 'keys') {
  const out = [];
  for (let i = 0; i < Number(portText); i++) {
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    fs.writeFileSync(path.join(dir, `key-${i}.jwk`), JSON.stringify(privateKey.export({ format: 'jwk' })));
    out.push(publicKey.export({ type: 'spki', format: 'der' }).toString('base64'));
  }
  console.log(JSON.stringify(out));
  process.exit(0);
}

// Loaded only here: making keys needs no browser.
const { launchChromium } = await import('./chromium.mjs');
const port = Number(portText);
const browser = await launchChromium({ ignoreCertificateErrors: true });
const context = await browser.newContext({ ignoreHTTPSErrors: true });

function keyOf(i) {
  const jwk = JSON.parse(fs.readFileSync(path.join(dir, `key-${i}.jwk`), 'utf8'));
  const pub = crypto.createPublicKey({ key: jwk, format: 'jwk' });
  return { jwk, spki: pub.export({ type: 'spki', format: 'der' }).toString('base64') };
}

// Opens a page on the host (so that the socket's Origin is the host's own) and connects.
async function connect(i) {
  const page = await context.newPage();
  await page.goto(`https://127.0.0.1:${port}/`);
  const key = keyOf(i);
  await page.evaluate(async ({ key, name }) => {
    const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
    const priv = await crypto.subtle.importKey('jwk', key.jwk, { name: 'ECDSA', namedCurve: 'P-256' },
      false, ['sign']);
    const st = { frames: 0, opened: 0, firstFrame: 0, channels: {} };
    window.st = st;
    const ws = new WebSocket(`wss://${location.host}/ws`);
    window.ws = ws;
    ws.onopen = () => { st.opened = performance.now(); };
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      ch.onopen = () => {
        st.channels[ch.label] = ch;
        if (ch.label === 'ctl') ch.send(JSON.stringify({ t: 'sub', mons: [0], audio: false }));
      };
    };
    pc.ontrack = (e) => {
      if (e.track.kind !== 'video') return;
      const v = document.createElement('video');
      v.muted = true;
      v.autoplay = true;
      v.srcObject = new MediaStream([e.track]);
      document.body.appendChild(v);
      const onFrame = () => {
        st.frames++;
        if (!st.firstFrame) st.firstFrame = performance.now();
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    };
    ws.onmessage = async (ev) => {
      const m = JSON.parse(ev.data);
      if (m.t === 'hello') {
        const payload = new TextEncoder().encode(`orvane-remote-auth:${m.host_id}:${m.nonce}`);
        const sig = await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, priv, payload);
        ws.send(JSON.stringify({ t: 'auth', key: key.spki, sig: b64(sig), name }));
      } else if (m.t === 'offer') {
        st.offerCandidates = (m.sdp.match(/a=candidate:/g) || []).length;
        await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        await new Promise((r) => {
          if (pc.iceGatheringState === 'complete') return r();
          pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
          setTimeout(r, 5000);
        });
        ws.send(JSON.stringify({ t: 'answer', sdp: pc.localDescription.sdp }));
      } else if (m.t === 'error') {
        st.error = m.error;
      }
    };
  }, { key, name: `Viewer ${i}` });
  return page;
}

async function decoding(page, limit = 60000) {
  try {
    await page.waitForFunction(() => window.st.frames > 0 || window.st.error, null,
      { timeout: limit, polling: 20 });
  } catch (e) {
    // How far the connection got, so that a failure says where it stalled.
    const where = await page.evaluate(async () => {
      const out = { pc: window.pc.connectionState, ice: window.pc.iceConnectionState,
        channels: Object.keys(window.st.channels), offerCandidates: window.st.offerCandidates };
      for (const r of (await window.pc.getStats()).values()) {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          Object.assign(out, { packets: r.packetsReceived, frames: r.framesDecoded, keyFrames: r.keyFramesDecoded, pli: r.pliCount });
        }
      }
      return out;
    }).catch((x) => String(x));
    throw new Error(`${e.message}; the connection: ${JSON.stringify(where)}`);
  }
  const err = await page.evaluate(() => window.st.error);
  if (err) throw new Error(`host said: ${err}`);
}

if (mode === 'hold') {
  const page = await connect(0);
  await decoding(page);
  await page.waitForFunction(() => window.st.channels.input, null, { timeout: 60000 });
  await page.evaluate(() => {
    const ch = window.st.channels.input;
    ch.send(JSON.stringify({ t: 'k', c: 'ShiftLeft', d: true }));
    ch.send(JSON.stringify({ t: 'mb', b: 0, d: true }));
  });
  // The browser's main process: the child of this one that playwright started.
  const pid = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).find((d) => {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === process.pid;
    } catch { return false; }
  });
  console.log(`HELD ${pid}`);
  await new Promise(() => {});
} else if (mode === 'ttff') {
  for (let k = 0; k < Number(countText); k++) {
    const page = await connect(0);
    await decoding(page);
    const ms = await page.evaluate(() => window.st.firstFrame - window.st.opened);
    console.log(`TTFF ${ms.toFixed(1)}`);
    await page.evaluate(() => {
      window.ws.send(JSON.stringify({ t: 'bye' }));
      window.pc.close();
    });
    await page.close();
  }
  await browser.close();
} else if (mode === 'watch') {
  const pages = [];
  for (let i = 0; i < Number(countText); i++) pages.push(await connect(i));
  for (const p of pages) await decoding(p);
  console.log('READY');
  process.stdin.resume();
  process.stdin.on('end', async () => { await browser.close(); process.exit(0); });
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
