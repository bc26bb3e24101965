// The browser client against the real host: build/orvane-remote in host mode with fake input
// on its own two-monitor Xvfb display and its own PulseAudio, driven through headless Chromium.
// A first visit makes the device key and name and pairs with the code from the admin state; the
// picture is the display's; sound arrives; clicks, keys and typed text reach the host; hotkeys
// switch monitors and layouts; the overlay shows a latency; a second visit needs no pairing;
// disconnecting returns to the home page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { BLUE, RED, startHost } from './web_host.mjs';
import { closeBrowserAndHost, hostLogHas, middleOf, near, newPage, pixels as videoPixels } from './viewer_page.mjs';
import { CHROME_UA, launchChromium, shot, waitFor } from './web_lib.mjs';

// Clicks pass noWaitAfter: the page is one document and no click navigates, and Playwright's
// check for a navigation after a click waits on the renderer, which a loaded machine can keep
// busy past the click's whole timeout. Each test waits for what the click must show instead.

let host;
let browser;
let page;

before(async () => {
  host = await startHost({ width: 1280, height: 480, monitors: 2, settings: { fps: 30, encoder: 'software' } });
  browser = await launchChromium();
  page = await newPage(browser, { userAgent: CHROME_UA, viewport: { width: 1100, height: 800 } });
});

after(() => closeBrowserAndHost(browser, host));

// The colours at points of the picture of every shown video, in its own pixels.
const pixels = (points) => videoPixels(page, 'video.screen', points);
const logHas = (text, timeoutMs = 15000) => hostLogHas(host, text, timeoutMs);

async function connected() {
  await page.waitForSelector('#bar .bar-host', { timeout: 30000 });
  await waitFor('a picture', async () => (await pixels([[0, 0]])).length > 0, 30000).catch(async (e) => {
    // What the page and the host were doing, for a picture that never came.
    const videos = await page.evaluate(() => [...document.querySelectorAll('video.screen')].map((v) =>
      ({ hidden: v.hidden, width: v.videoWidth, time: v.currentTime, paused: v.paused, ready: v.readyState })));
    throw new Error(`${e.message}; videos ${JSON.stringify(videos)}; host log:\n${host.log().slice(-4000)}`);
  });
}

test('first visit: device name and key, pairing with the code the host shows', async () => {
  await page.goto(host.origin + '/');
  await waitFor('host name', async () => (await page.textContent('#host-name')) === 'Test host');
  const name = await waitFor('the device name with its key tag', async () => {
    const n = await page.textContent('#device-name');
    return /^Linux PC \(Chrome\) · [0-9a-f]{4}$/.test(n) && n;
  });
  assert.match(await page.textContent('#host-where'), new RegExp(`^Local-only mode · 127\\.0\\.0\\.1:${host.port}$`));
  await shot(page, 'home');
  await page.click('#connect', { noWaitAfter: true });
  await waitFor('pairing card', async () => (await page.textContent('#msg-title')) === 'Pair this device', 20000);
  const state = await waitFor('pairing code', async () => {
    const s = await host.state();
    return s && s.pair_code && s;
  });
  assert.match(state.pair_code, /^\d{6}$/);
  assert.equal(state.pair_name, name);
  // A wrong code first: the card stays with the host's text.
  const wrong = state.pair_code === '000000' ? '111 111' : '000 000';
  await page.fill('#pair-code', wrong);
  await page.press('#pair-code', 'Enter');
  await waitFor('wrong code', async () => (await page.textContent('#msg-extra')).includes('wrong code'));
  await page.fill('#pair-code', state.pair_code.slice(0, 3) + ' ' + state.pair_code.slice(3));
  await shot(page, 'pairing');
  await page.click('#msg-actions >> text=Pair', { noWaitAfter: true });
  await connected();
  const stored = await page.evaluate(
    () =>
      new Promise((res) => {
        const r = indexedDB.open('orvane-remote', 1);
        r.onsuccess = () => {
          const g = r.result.transaction('keys').objectStore('keys').get('device');
          g.onsuccess = () => res(g.result.pub);
        };
      }),
  );
  await logHas(`paired: ${name} (127.0.0.1) is now a trusted device`);
  const paired = await waitFor('the device saved', () => host.config().paired?.length && host.config().paired);
  assert.deepEqual(paired.map((d) => [d.name, d.key, d.source]), [[name, stored, 'paired']]);
});

test('the picture is the display: size and colours of the monitor shown', async () => {
  // Two monitors of 640x480; the page starts on the primary one, else the first.
  const shown = await waitFor('colours settle', async () => {
    const p = await pixels([[320, 240], [64, 64]]);
    return p.length === 1 && (near(p[0].px[0], RED) || near(p[0].px[0], BLUE)) && p;
  }, 20000);
  const [v] = shown;
  assert.deepEqual([v.w, v.h], [640, 480]);
  const [centre, square] = v.px;
  // Each monitor is one colour with a square of the other one near its top-left corner.
  if (v.mon === 0) assert.ok(near(centre, RED) && near(square, BLUE), JSON.stringify(v));
  else assert.ok(near(centre, BLUE) && near(square, RED), JSON.stringify(v));
  assert.equal(await page.textContent('.bar-host'), 'Test host');
  assert.equal(await page.$$eval('.bar-btn.mon', (b) => b.length), 2);
  // The pad slot comes with the host's roster, which may follow the picture.
  await waitFor('the permission with its pad', async () => (await page.textContent('.pill.perm')) === 'keyboard + mouse + pad 1');
});

test('sound plays: the audio element carries the host tone', async () => {
  const level = await waitFor('sound', async () => {
    const l = await page.evaluate(async () => {
      const a = document.getElementById('audio');
      if (!a.srcObject || !a.srcObject.getAudioTracks().length || a.paused) return 0;
      const ac = new AudioContext();
      const an = ac.createAnalyser();
      ac.createMediaStreamSource(a.srcObject).connect(an);
      const buf = new Float32Array(an.fftSize);
      let peak = 0;
      for (let i = 0; i < 10; i++) {
        await new Promise((r) => setTimeout(r, 50));
        an.getFloatTimeDomainData(buf);
        for (const s of buf) peak = Math.max(peak, Math.abs(s));
      }
      ac.close();
      return peak;
    });
    return l > 0.05 && l;
  }, 30000);
  assert.ok(level > 0.05, `peak ${level}`);
});

test('a click, a key and typed text reach the host', async () => {
  const box = await middleOf(page, 'video.screen:not([hidden])');
  await page.mouse.click(box.x, box.y);
  await logHas('fake input: button 0 down=true');
  await logHas('fake input: button 0 down=false');
  await page.keyboard.press('a');
  await logHas('fake input: key 0x1e down=true');
  await logHas('fake input: key 0x1e down=false');
  await page.focus('#kbd');
  await page.keyboard.type('hello');
  await logHas('fake input: text "h"');
  await logHas('fake input: text "o"');
  await page.focus('#stage');
  assert.ok(!host.log().includes('input: '.concat('unknown')), 'no event the host does not know');
});

test('hotkeys switch monitors and layouts on two monitors', async () => {
  await page.keyboard.press('Control+Alt+Shift+Digit2');
  await waitFor('monitor 2', async () => {
    const p = await pixels([[320, 240], [64, 64]]);
    return p.length === 1 && p[0].mon === 1 && near(p[0].px[0], BLUE) && near(p[0].px[1], RED);
  }, 20000);
  await page.keyboard.press('Control+Alt+Shift+Digit1');
  await waitFor('monitor 1', async () => {
    const p = await pixels([[320, 240], [64, 64]]);
    return p.length === 1 && p[0].mon === 0 && near(p[0].px[0], RED) && near(p[0].px[1], BLUE);
  }, 20000);
  // Side by side: both monitors, each with its picture.
  await page.keyboard.press('Control+Alt+Shift+KeyS');
  await waitFor('side by side', async () => {
    const p = await pixels([[320, 240]]);
    return p.length === 2 && near(p[0].px[0], RED) && near(p[1].px[0], BLUE);
  }, 20000);
  await shot(page, 'side-by-side');
  await page.keyboard.press('Control+Alt+Shift+KeyS');
  await waitFor('single again', async () => (await pixels([[0, 0]])).length === 1);
});

test('the statistics overlay shows a latency per monitor', async () => {
  assert.equal(await page.isVisible('#hud'), true);
  // The latency comes from the frames, the frame rate from a statistics window with frames in
  // it, the round trip from the pings: wait for a text that has all three.
  const text = await waitFor('a latency, a frame rate and a round trip', async () => {
    const t = await page.textContent('#hud-text');
    return /^Monitor 1 {2}latency -?\d+ ms\n {2}640×480 {2}\d+ fps/m.test(t) && /^round trip \d+\.\d ms$/m.test(t) && t;
  }, 30000);
  const ms = Number(/latency (-?\d+) ms/.exec(text)[1]);
  // How low the latency is belongs to the benchmarks; here it must only be a latency, not a
  // clock offset between host and page (which would be minutes or hours).
  assert.ok(ms >= -50 && ms < 10000, `latency ${ms} ms`);
  // Beside it the whole way, capture to screen, with the part the host tells.
  const whole = await waitFor('the whole latency', async () => {
    const t = await page.textContent('#hud-text');
    return /^ {2}capture → your screen -?\d+ ms \(host \d+ ms\)$/m.test(t) && t;
  }, 30000);
  const [, all, part] = /capture → your screen (-?\d+) ms \(host (\d+) ms\)/.exec(whole).map(Number);
  assert.ok(part >= 0 && part < 10000 && all >= part - 50, whole);
  await page.mouse.move(550, 20);
  await page.waitForTimeout(500); // the bar fades in
  await shot(page, 'live');
});

test('disconnect returns to the home page; a second visit connects without pairing', async () => {
  await page.keyboard.press('Control+Alt+Shift+KeyD');
  await waitFor('home', () => page.isVisible('#home'));
  assert.equal(await page.isHidden('#msg'), true);
  await logHas('ended: closed');
  await page.reload();
  await page.click('#connect', { noWaitAfter: true });
  await connected();
  assert.equal((await host.state()).pair_code, '', 'no pairing the second time');
  assert.equal(host.config().paired.length, 1);
  assert.equal(host.log().split('asks to pair').length - 1, 1, 'one pairing request in all');
  await page.click('#bar >> text=Disconnect', { force: true, noWaitAfter: true });
  await waitFor('home', () => page.isVisible('#home'));
  assert.deepEqual(page.errors, []);
});
