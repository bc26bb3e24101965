// Measures the browser client against the real host on a virtual display whose content changes
// all the time (the root window changes colour 20 times a second), with software H.264:
//  - the time from clicking Connect (a trusted device: paired once beforehand) to the first video
//    frame shown (the first requestVideoFrameCallback of the page's video), median of the runs;
//  - the latency figure the statistics overlay shows (host send → screen, median of the frames of
//    the last second), read after the picture has run for a few seconds, median of the runs.
// For 1280x720 and 1920x1080 at 60 fps. Needs a built host (build/orvane-remote) and
// tests/e2e/node_modules (scripts/setup).
// Usage: node bench/web/connect_latency.mjs [runs per size, default 5]
import { spawn } from 'node:child_process';

import { startHost } from '../../tests/e2e/web_host.mjs';
import { CHROME_UA, launchChromium, waitFor } from '../../tests/e2e/web_lib.mjs';

const runs = Number(process.argv[2] || 5);
const sizes = [
  [1280, 720],
  [1920, 1080],
];

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Keeps the picture moving: a new root colour every 50 ms.
function animate(env) {
  const script = 'i=0; while true; do i=$(((i+1)%6)); xsetroot -solid "#$(printf "%02x%02x%02x" $((i*40)) $((200-i*30)) $((60+i*25)))"; sleep 0.05; done';
  const p = spawn('/bin/sh', ['-c', script], { env: { ...process.env, ...env }, stdio: 'ignore' });
  return () => p.kill('SIGKILL');
}

async function pair(page, host) {
  await page.goto(host.origin + '/');
  await page.click('#connect');
  await waitFor('pairing card', async () => (await page.textContent('#msg-title')) === 'Pair this device', 20000);
  const code = await waitFor('code', async () => (await host.state())?.pair_code);
  await page.fill('#pair-code', code);
  await page.press('#pair-code', 'Enter');
  await page.waitForSelector('#bar .bar-host', { timeout: 30000 });
  await page.keyboard.press('Control+Alt+Shift+KeyD');
  await waitFor('home', () => page.isVisible('#home'));
}

// One connection: ms from the click to the first frame, and the overlay's latency after a while.
async function once(page) {
  await page.reload();
  await page.waitForSelector('#device-name:not(:empty)');
  const firstFrame = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const t0 = performance.now();
        const seen = new Set();
        const watch = () => {
          for (const v of document.querySelectorAll('video.screen')) {
            if (seen.has(v)) continue;
            seen.add(v);
            v.requestVideoFrameCallback(() => resolve(performance.now() - t0));
          }
        };
        new MutationObserver(watch).observe(document.getElementById('videos'), { childList: true });
        setTimeout(() => reject(new Error('no frame within 30 s')), 30000);
        document.getElementById('connect').click();
      }),
  );
  await page.waitForTimeout(6000);
  const hud = await page.textContent('#hud-text');
  const m = /latency (-?\d+) ms/.exec(hud);
  const fps = /(\d+) fps/.exec(hud);
  await page.keyboard.press('Control+Alt+Shift+KeyD');
  await waitFor('home', () => page.isVisible('#home'));
  return { firstFrame, latency: m ? Number(m[1]) : NaN, fps: fps ? Number(fps[1]) : NaN, hud };
}

const browser = await launchChromium();
try {
  for (const [w, h] of sizes) {
    const host = await startHost({ width: w, height: h, monitors: 1, settings: { fps: 60, encoder: 'software' } });
    const stop = animate(host.screen.env);
    try {
      const ctx = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1280, height: 800 } });
      const page = await ctx.newPage();
      await pair(page, host);
      const results = [];
      for (let i = 0; i < runs; i++) results.push(await once(page));
      const ff = results.map((r) => r.firstFrame);
      const lat = results.map((r) => r.latency).filter(Number.isFinite);
      console.log(
        `${w}x${h} @60 fps, software H.264, ${runs} runs: ` +
          `Connect → first frame median ${median(ff).toFixed(0)} ms (min ${Math.min(...ff).toFixed(0)}, max ${Math.max(...ff).toFixed(0)}); ` +
          `overlay latency median ${lat.length ? median(lat) : '…'} ms (${lat.join(', ')}); ` +
          `frames per second shown ${results.map((r) => r.fps).join(', ')}`,
      );
      await ctx.close();
    } finally {
      stop();
      await host.stop();
    }
  }
} finally {
  await browser.close();
}
