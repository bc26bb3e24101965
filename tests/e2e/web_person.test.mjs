// The browser client as a person meets it, against the real host (build/orvane-remote with
// XTest input on its own Xvfb display): the way to the pairing code, the host's own words when
// it refuses, plain http:// on the host's port, a phone (390 x 844, touch) that zooms, pans and
// moves the pointer by the swipe, and a host restart that the page rides out by itself.
// Screenshots of each state go to ORVANE_SHOTS when it names a folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { request } from 'node:http';
import { after, before, test } from 'node:test';

import { startHost } from './web_host.mjs';
import { closeBrowserAndHost, keepErrors } from './viewer_page.mjs';
import { CHROME_UA, launchChromium, shot, waitFor } from './web_lib.mjs';

const PHONE_UA =
  'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Mobile Safari/537.36';

let host;
let browser;
let desk; // a desktop browser page
let phone; // a phone page with touch
let touch; // the phone page's DevTools session, for touch points

before(async () => {
  host = await startHost({ width: 1280, height: 720, input: 'real', settings: { fps: 30, encoder: 'software' } });
  // The pointer moves by what the host sends: no acceleration of the X server on top.
  execFileSync('/usr/bin/xset', ['m', '1/1', '0'], { env: { ...process.env, ...host.screen.env } });
  browser = await launchChromium();
  const d = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1100, height: 800 } });
  desk = keepErrors(await d.newPage());
  const p = await browser.newContext({
    userAgent: PHONE_UA,
    viewport: { width: 390, height: 844 },
    screen: { width: 390, height: 844 },
    hasTouch: true,
    isMobile: true,
    deviceScaleFactor: 2,
  });
  phone = keepErrors(await p.newPage());
  touch = await p.newCDPSession(phone);
});

after(() => closeBrowserAndHost(browser, host));

const card = (page) =>
  page.evaluate(() => ({
    shown: !document.getElementById('msg').hidden,
    title: document.getElementById('msg-title').textContent,
    text: document.getElementById('msg-text').textContent,
    extra: document.getElementById('msg-extra').textContent,
  }));

async function pairingCode() {
  const s = await waitFor('a pairing code', async () => {
    const st = await host.state();
    return st && st.pair_code && st;
  }, 30000);
  return s.pair_code;
}

async function picture(page) {
  await page.waitForSelector('#bar .bar-host', { state: 'attached', timeout: 30000 });
  await waitFor('a picture', () =>
    page.evaluate(() => [...document.querySelectorAll('video.screen')].some((v) => !v.hidden && v.videoWidth > 0 && v.currentTime > 0)),
  30000).catch(async (e) => {
    // What the page and the host were doing, for a picture that never came.
    const videos = await page.evaluate(() => [...document.querySelectorAll('video.screen')].map((v) =>
      ({ hidden: v.hidden, width: v.videoWidth, time: v.currentTime, paused: v.paused, ready: v.readyState })));
    throw new Error(`${e.message}; videos ${JSON.stringify(videos)}; host log:\n${host.log().slice(-4000)}`);
  });
}

function pointer() {
  const out = execFileSync('/usr/bin/xdotool', ['getmouselocation', '--shell'], {
    env: { ...process.env, ...host.screen.env },
  }).toString();
  return { x: Number(/X=(\d+)/.exec(out)[1]), y: Number(/Y=(\d+)/.exec(out)[1]) };
}

// One touch gesture: each step is a list of [x, y] points (one per finger, ids by position).
async function gesture(steps) {
  let type = 'touchStart';
  for (const pts of steps) {
    await touch.send('Input.dispatchTouchEvent', { type, touchPoints: pts.map(([x, y], id) => ({ x, y, id })) });
    type = 'touchMove';
  }
  await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

test('the host says where pairing codes appear and why browsers warn; http:// is sent on to https://', async () => {
  const log = host.log();
  // show_bar is off by default: the screen shows no bar, and the line says so.
  assert.match(log, new RegExp(`pairing codes for new devices appear in the host controls at https://localhost:${host.port}/host\\.html \\(open it on this PC\\), and on this PC's screen with the setting show_bar on`));
  assert.match(log, /warn about this host's certificate the first time: it is the host's own/);
  const answer = await new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: host.port, path: '/some/where?x=1', headers: { Host: `pc.lan:${host.port}` } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res));
    });
    req.on('error', reject);
    req.end();
  });
  assert.equal(answer.statusCode, 301);
  assert.equal(answer.headers.location, `https://pc.lan:${host.port}/some/where?x=1`);
  // A browser that typed http:// lands on the page.
  await desk.goto(`http://127.0.0.1:${host.port}/`);
  assert.equal(new URL(desk.url()).protocol, 'https:');
  await waitFor('host name', async () => (await desk.textContent('#host-name')) === 'Test host');
});

test('desktop: the card names where the code is; wrong codes count down; the fifth shows the host text', async () => {
  assert.match(await desk.textContent('#connect-note'), /first time.*six-digit code/);
  await shot(desk, 'person-home');
  await desk.click('#connect', { noWaitAfter: true });
  await waitFor('pairing card', async () => (await card(desk)).title === 'Pair this device', 20000);
  const { text } = await card(desk);
  assert.match(text, new RegExp(`on the host's screen, or in its controls page at https://localhost:${host.port}/host\\.html on that PC`));
  const code = await pairingCode();
  const wrong = code === '000000' ? '111111' : '000000';
  for (let k = 1; k <= 4; k++) {
    await desk.fill('#pair-code', wrong);
    await desk.press('#pair-code', 'Enter');
    const left = 5 - k;
    await waitFor(`wrong code ${k}`, async () => (await card(desk)).extra.includes(`(${left} ${left === 1 ? 'try' : 'tries'} left)`), 15000);
  }
  await shot(desk, 'person-wrong-code');
  await desk.fill('#pair-code', wrong);
  await desk.press('#pair-code', 'Enter');
  const last = await waitFor('the host text after the fifth', async () => {
    const c = await card(desk);
    return c.title === 'Not connected' && c;
  }, 15000);
  assert.equal(last.text, 'too many wrong codes, start again');
  assert.match(last.extra, /Click Connect to get a new code/);
  await shot(desk, 'person-too-many');
  await desk.click('#msg-actions >> text=OK', { noWaitAfter: true });
});

test('phone: the pairing card fits, and two devices get names that tell them apart', async () => {
  await phone.goto(host.origin + '/');
  await waitFor('host name', async () => (await phone.textContent('#host-name')) === 'Test host');
  await phone.tap('#connect', { noWaitAfter: true });
  // Failed pairings from this address make the next one wait a few seconds.
  await waitFor('pairing card', async () => (await card(phone)).title === 'Pair this device', 40000);
  const fits = await phone.evaluate(() => {
    const r = document.querySelector('.msg-card').getBoundingClientRect();
    return { left: r.left, right: r.right, page: document.documentElement.scrollWidth, width: innerWidth };
  });
  assert.ok(fits.left >= 0 && fits.right <= fits.width && fits.page <= fits.width, JSON.stringify(fits));
  await shot(phone, 'person-phone-pairing');
  const code = await pairingCode();
  const names = [await desk.textContent('#device-name'), await phone.textContent('#device-name')];
  assert.match(names[0], /^Linux PC \(Chrome\) · [0-9a-f]{4}$/);
  assert.match(names[1], /^Android phone \(Chrome\) · [0-9a-f]{4}$/);
  assert.equal((await host.state()).pair_name, names[1]);
  await phone.fill('#pair-code', code);
  await phone.tap('#msg-actions >> text=Pair', { noWaitAfter: true });
  await picture(phone);
});

test('phone: one bar row, a compact overlay, a tap at the top shows the bar', async () => {
  const looks = await phone.evaluate(() => {
    const bar = document.getElementById('bar').getBoundingClientRect();
    const hud = document.getElementById('hud');
    return { barH: bar.height, barRight: bar.right, compact: hud.classList.contains('compact'), hudH: hud.getBoundingClientRect().height };
  });
  assert.ok(looks.barH < 50 && looks.barRight <= 390, JSON.stringify(looks));
  await waitFor('a compact overlay', async () =>
    phone.evaluate(() => {
      const hud = document.getElementById('hud');
      return hud.classList.contains('compact') && !hud.hidden && hud.getBoundingClientRect().height < 50;
    }),
  10000);
  const pill = await phone.$eval('.pill.perm', (p) => ({ title: p.title, whole: p.scrollWidth <= p.clientWidth }));
  assert.ok(pill.whole && pill.title.startsWith('You may: keyboard + mouse'), JSON.stringify(pill));
  await waitFor('the bar fades', () => phone.evaluate(() => !document.getElementById('bar').classList.contains('show')), 10000);
  const before = pointer();
  await phone.evaluate(() => {
    window.seenEvents = [];
    for (const t of ['touchend', 'click']) document.addEventListener(t, () => window.seenEvents.push(t), true);
  });
  await gesture([[[195, 30]]]);
  await waitFor('the bar shows', () => phone.evaluate(() => document.getElementById('bar').classList.contains('show')), 5000);
  assert.deepEqual(pointer(), before, 'a tap on the bar band moves nothing on the host');
  // Nor does the tap go on to the bar it showed: the browser's click follows the touch's end
  // in the same task, so two frames after the end it would have come.
  await waitFor('the touch ended', () => phone.evaluate(() => window.seenEvents.includes('touchend')), 5000);
  await phone.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await phone.evaluate(() => window.seenEvents), ['touchend']);
  assert.equal(await phone.$$eval('.bar-btn.active', (b) => b.map((x) => x.textContent).join()), '1,Sound on,Stats');
  await shot(phone, 'person-phone-bar');
});

test('phone trackpad: a swipe moves the X pointer by the swipe, scaled, from where it is', async () => {
  execFileSync('/usr/bin/xdotool', ['mousemove', '400', '300'], { env: { ...process.env, ...host.screen.env } });
  await waitFor('the pointer placed', () => pointer().x === 400 && pointer().y === 300, 5000);
  const pic = await phone.$eval('video.screen:not([hidden])', (v) => {
    const r = v.getBoundingClientRect();
    const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    return { w: v.videoWidth * s, h: v.videoHeight * s, top: r.top + (r.height - v.videoHeight * s) / 2 };
  });
  // 100 x 50 px in ten steps, below the bar band.
  const steps = [];
  for (let k = 0; k <= 10; k++) steps.push([[150 + 10 * k, 500 + 5 * k]]);
  await gesture(steps);
  const want = { x: 400 + (1.8 * 100 * 1280) / pic.w, y: 300 + (1.8 * 50 * 720) / pic.h };
  const got = await waitFor('the pointer moved', () => {
    const p = pointer();
    return Math.abs(p.x - want.x) <= 3 && Math.abs(p.y - want.y) <= 3 && p;
  }, 10000).catch(() => pointer());
  assert.ok(Math.abs(got.x - want.x) <= 3 && Math.abs(got.y - want.y) <= 3, `pointer ${JSON.stringify(got)}, wanted ${JSON.stringify(want)}`);
});

test('phone: a pinch zooms the picture in, two fingers pan it, a pinch back returns to 1x', async () => {
  const width = () => phone.$eval('video.screen:not([hidden])', (v) => v.getBoundingClientRect().width);
  const w0 = await width();
  const pinch = [];
  for (let k = 0; k <= 10; k++) pinch.push([[150 - 8 * k, 420], [240 + 8 * k, 420]]);
  await gesture(pinch);
  const zoom = Number(await phone.$eval('#videos', (e) => e.dataset.zoom));
  assert.ok(zoom > 1.8, `zoom ${zoom}`);
  assert.ok((await width()) > 1.8 * w0, 'the shown picture grew');
  const left0 = await phone.$eval('video.screen:not([hidden])', (v) => v.getBoundingClientRect().left);
  const pan = [];
  for (let k = 0; k <= 10; k++) pan.push([[100 + 6 * k, 420], [200 + 6 * k, 420]]);
  await gesture(pan);
  const left1 = await phone.$eval('video.screen:not([hidden])', (v) => v.getBoundingClientRect().left);
  assert.ok(left1 > left0 + 30, `panned from ${left0} to ${left1}`);
  await shot(phone, 'person-phone-zoom');
  const back = [];
  for (let k = 0; k <= 10; k++) back.push([[70 + 8 * k, 420], [320 - 8 * k, 420]]);
  await gesture(back);
  await gesture(back);
  assert.equal(await phone.$eval('#videos', (e) => e.dataset.zoom), '1.00');
});

test('a host restart during a session: the page says it reconnects and the picture comes back by itself', async () => {
  const seen = [];
  const watch = setInterval(() => card(phone).then((c) => c.shown && seen.push(c.title)).catch(() => {}), 100);
  try {
    await host.restart();
    await waitFor('reconnecting shown', () => seen.includes('Reconnecting…'), 15000).catch(async () => {
      assert.fail(`titles seen: ${JSON.stringify([...new Set(seen)])}`);
    });
    await shot(phone, 'person-reconnecting');
    await waitFor('the session back', () => phone.evaluate(() => document.getElementById('msg').hidden && !document.getElementById('stage').hidden), 60000);
    await picture(phone);
    await shot(phone, 'person-reconnected');
  } finally {
    clearInterval(watch);
  }
  assert.deepEqual(desk.errors, []);
  assert.deepEqual(phone.errors, []);
});
