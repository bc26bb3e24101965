// How old the picture a viewer shows is, measured from outside: the real host on its own Xvfb
// display (1280x720 at 60 fps, software encoder) shows a number that goes up every second (in
// Gray code bands) and
// moving noise (screen_painter), and the browser client in headless Chromium reads the number
// off every frame it shows. A number's age is the wall-clock time it first appears in the
// viewer minus the time it was painted. With contention the host and its encoders share one
// CPU with a busy loop, as on a machine with other work; the browser, the painter and the
// display run on the other CPUs this process may use.
//
// As a program (bench/measure runs it through tests/support/private-net):
//   node picture_age.mjs [--seconds S] [--contention]   prints one JSON line with the ages
import { execFileSync } from 'node:child_process';
import { createHash, generateKeyPairSync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startHost } from './web_host.mjs';
import { CHROME_UA, TOP, launchChromium, startProcess, waitFor } from './web_lib.mjs';

export const PAINTER = process.env.ORVANE_PAINTER || join(TOP, 'build', 'tests', 'e2e', 'screen_painter');

// Enough bits for the noise: at lower rates the rate control, starved by it, leaves parts of
// the picture stale for a while, which reads as an old picture for reasons other than age.
const BITRATE_K = 50000;

// The CPUs this process may run on, from the kernel's own list ("2-5,8").
export function allowedCpus() {
  const line = readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('Cpus_allowed_list:'));
  const out = [];
  for (const part of line.split(':')[1].trim().split(',')) {
    const [a, b] = part.split('-').map(Number);
    for (let c = a; c <= (b === undefined ? a : b); c++) out.push(c);
  }
  return out;
}

export function percentile(values, p) {
  if (!values.length) return null;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.ceil((p / 100) * v.length) - 1)];
}

// Reads the painted number off every frame the page shows, with the wall-clock time the frame
// is displayed at; keeps the first sighting of each number in window.ageSeen.
async function watchNumbers(page) {
  await page.evaluate(() => {
    window.ageSeen = [];
    window.ageFrames = 0;
    const canvas = document.createElement('canvas');
    const g = canvas.getContext('2d', { willReadFrequently: true });
    let last = 0;
    let candidate = { n: -1, at: 0 };
    window.ageReads = [];
    const watch = (v) => {
      const cb = (now, md) => {
        window.ageFrames++;
        const h = v.videoHeight;
        if (canvas.width !== 1 || canvas.height !== h) {
          canvas.width = 1;
          canvas.height = h;
        }
        // One column through the middle of the left half: ten bands, the top one the lowest bit.
        g.drawImage(v, Math.floor(v.videoWidth / 4), 0, 1, h, 0, 0, 1, h);
        const px = g.getImageData(0, 0, 1, h).data;
        let gray = 0;
        for (let b = 0; b < 10; b++) {
          const y = Math.floor(((b + 0.5) * h) / 10);
          const lum = (px[4 * y] + px[4 * y + 1] + px[4 * y + 2]) / 3;
          if (lum > 100) gray |= 1 << b;
        }
        let n = 0;
        for (let g = gray; g; g >>= 1) n ^= g;
        // A coarsely coded frame can still misread, and a misread number above the real one
        // would hide the next ones: a number counts when two frames in a row show it and it is
        // one of the next few, from the first of the two.
        const at = performance.timeOrigin + (md.expectedDisplayTime || now);
        if (n === candidate.n && n > last && n <= last + 5) {
          last = n;
          window.ageSeen.push({ n, at: candidate.at });
        }
        if (n !== candidate.n) candidate = { n, at };
        window.ageReads.push(`${n}@${md.rtpTimestamp}`);
        if (window.ageReads.length > 4000) window.ageReads.shift();
        v.requestVideoFrameCallback(cb);
      };
      v.requestVideoFrameCallback(cb);
    };
    const v = [...document.querySelectorAll('video.screen')].find((x) => !x.hidden && x.videoWidth > 0);
    watch(v);
  });
}

// Gives the page a device key that the host trusts from its start, as a paired browser has.
function deviceKey() {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const pub = publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  return { jwk: privateKey.export({ format: 'jwk' }), pub };
}

// Runs one measurement; returns the ages (ms) of the numbers painted during `seconds` after a
// warm-up, and what the host and the viewer said meanwhile.
export async function measureAge({ seconds = 60, contention = false, warmup = 5 } = {}) {
  const cpus = allowedCpus();
  const hostCpu = cpus[cpus.length - 1];
  const others = cpus.length > 1 ? cpus.slice(0, -1) : cpus;
  // This process and all it starts from now on (display, painter, browser) keep off the host's
  // CPU, so that what shares it is the host, its encoder and the busy loop.
  execFileSync('/usr/bin/taskset', ['-a', '-p', '-c', others.join(','), String(process.pid)], { stdio: 'ignore' });

  const key = deviceKey();
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  const paired = [{ id: createHash('sha256').update(key.pub).digest('hex').slice(0, 12), name: 'Age viewer', key: key.pub, source: 'paired', added: now }];
  const parts = [];
  const stopAll = async () => {
    for (const p of parts.reverse()) await (p.stop ? p.stop() : p.kill());
  };
  try {
    const host = await startHost({ width: 1280, height: 720, sound: false, cpu: contention ? hostCpu : undefined, settings: { fps: 60, bitrate_kbps: BITRATE_K, encoder: 'software', paired } });
    parts.push(host);
    const painter = startProcess(PAINTER, ['1000', '60'], { env: host.screen.env });
    parts.push(painter);
    if (contention) parts.push(startProcess('/usr/bin/taskset', ['-c', String(hostCpu), '/bin/sh', '-c', 'while :; do :; done']));
    const browser = await launchChromium();
    parts.push({ stop: () => browser.close() });
    const context = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    // The page's peer connection, for the receive statistics of a report.
    await page.addInitScript(() => {
      const Native = window.RTCPeerConnection;
      window.RTCPeerConnection = class extends Native {
        constructor(...args) {
          super(...args);
          window.agePC = this;
        }
      };
    });
    await page.goto(host.origin + '/');
    await page.evaluate(async ({ jwk, pub }) => {
      const priv = await crypto.subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
      const db = await new Promise((res, rej) => {
        const r = indexedDB.open('orvane-remote', 1);
        r.onupgradeneeded = () => r.result.createObjectStore('keys');
        r.onsuccess = () => res(r.result);
        r.onerror = () => rej(r.error);
      });
      // The page makes a key of its own as it starts: let it finish, or it would write its own over ours.
      for (let i = 0; i < 200; i++) {
        const rec = await new Promise((res) => {
          const r = db.transaction('keys').objectStore('keys').get('device');
          r.onsuccess = () => res(r.result);
          r.onerror = () => res(null);
        });
        if (rec) break;
        await new Promise((res) => setTimeout(res, 50));
      }
      await new Promise((res, rej) => {
        const t = db.transaction('keys', 'readwrite');
        t.objectStore('keys').put({ priv, pub }, 'device');
        t.oncomplete = res;
        t.onerror = () => rej(t.error);
      });
      db.close();
    }, key);
    // The page reads its device key once as it starts: start it again with the trusted one.
    await page.reload();
    await page.click('#connect', { noWaitAfter: true });
    await waitFor('a picture', () => page.evaluate(() => [...document.querySelectorAll('video.screen')].some((v) => !v.hidden && v.videoWidth > 0)), 60000, 200);
    await watchNumbers(page);
    await waitFor('a number read off the picture', () => page.evaluate(() => window.ageSeen.length > 0), 30000, 200);

    const painted = () =>
      painter.output
        .split('\n')
        .filter((l) => l.startsWith('PAINT '))
        .map((l) => l.split(' ').map(Number))
        .map(([, n, at]) => ({ n, at }));
    const from = Date.now() + warmup * 1000;
    const until = from + seconds * 1000;
    const hud = [];
    while (Date.now() < until + 2000) {
      await new Promise((r) => setTimeout(r, 1000));
      hud.push(await page.textContent('#hud-text').catch(() => ''));
    }
    const end = Date.now();
    const seen = new Map((await page.evaluate(() => window.ageSeen)).map((s) => [s.n, s.at]));
    const frames = await page.evaluate(() => window.ageFrames);
    const received = await page.evaluate(async () => {
      for (const r of (await window.agePC.getStats()).values()) {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          const keep = ['packetsReceived', 'packetsLost', 'nackCount', 'pliCount', 'firCount', 'framesDecoded', 'framesDropped', 'keyFramesDecoded', 'freezeCount', 'totalFreezesDuration'];
          return Object.fromEntries(keep.map((k) => [k, r[k]]));
        }
      }
      return null;
    }).catch(() => null);
    // Every number painted in the window counts, so that a picture that stands still cannot
    // look young.
    // A number that never showed on its own was passed over: it was at least as old as the
    // picture when a later number first showed.
    const after = (n) => {
      let t = end;
      for (const [m, at] of seen) if (m > n) t = Math.min(t, at);
      return t;
    };
    const ages = painted()
      .filter((p) => p.at >= from && p.at < until)
      .map((p) => (seen.has(p.n) ? seen.get(p.n) : after(p.n)) - p.at);
    const unseen = painted().filter((p) => p.at >= from && p.at < until && !seen.has(p.n)).length;
    const result = {
      contention,
      host_cpu: contention ? hostCpu : null,
      numbers: ages.length,
      unseen,
      p50_ms: Math.round(percentile(ages, 50)),
      p99_ms: Math.round(percentile(ages, 99)),
      max_ms: Math.round(Math.max(...ages)),
      received,
      fps_shown: Math.round(frames / ((end - from + warmup * 1000) / 1000)),
      ages: ages.map(Math.round),
      ...(process.env.ORVANE_DEBUG ? { reads: await page.evaluate(() => window.ageReads.join(' ')).catch(() => ''), seen: [...seen.keys()] } : {}),
      hud: hud[hud.length - 1] || '',
      host_log: host.log().split('\n').filter((l) => /restarting the encoder|cannot keep up/.test(l)),
    };
    return result;
  } finally {
    await stopAll();
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const seconds = args.includes('--seconds') ? Number(args[args.indexOf('--seconds') + 1]) : 30;
  const r = await measureAge({ seconds, contention: args.includes('--contention') });
  console.log(JSON.stringify(r));
  process.exit(0);
}
