// The viewer half of the browser client in headless Chromium, against a second Chromium page
// that plays the host's WebRTC end: it offers one canvas video per monitor (stream ids
// "mon-<id>"), a tone as "audio" and the four data channels, and records every data-channel
// message, so that layouts, subscriptions, hotkeys, pop-ups and each input event can be
// checked exactly. The whole path through the real host is in web_viewer.test.mjs.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import { CHROME_UA, launchChromium, pageState, shot, startServer, traceConnectSteps, traceConsole, waitFor } from './web_lib.mjs';

// Clicks pass noWaitAfter: the page is one document and no click navigates, and Playwright's
// check for a navigation after a click waits on the renderer, which a loaded machine can keep
// busy past the click's whole timeout. Each test waits for what the click must show instead.

// The host's end, run in its own page. Each monitor is a canvas of its own colour with a
// moving mark, so that frames keep coming.
const PEER = `<!doctype html><meta charset="utf-8"><title>peer</title><body><script>
window.got = [];
window.hostPeer = async (monitors) => {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  const colors = [[220, 30, 30], [30, 200, 60], [40, 60, 230]];
  const rename = [];
  monitors.forEach((m, i) => {
    const cv = document.createElement('canvas');
    cv.width = m.w;
    cv.height = m.h;
    document.body.append(cv);
    const g = cv.getContext('2d');
    let n = 0;
    const [r, gr, b] = colors[i % colors.length];
    const draw = () => {
      g.fillStyle = 'rgb(' + r + ',' + gr + ',' + b + ')';
      g.fillRect(0, 0, m.w, m.h);
      g.fillStyle = '#fff';
      g.fillRect((n++ * 4) % m.w, 0, 16, 16);
      requestAnimationFrame(draw);
    };
    draw();
    const s = cv.captureStream(30);
    // Keep the size: on a loaded machine the sender would otherwise scale the picture down.
    s.getVideoTracks()[0].contentHint = 'detail';
    pc.addTrack(s.getVideoTracks()[0], s);
    rename.push([s.id, 'mon-' + m.id]);
  });
  const ac = new AudioContext();
  const osc = ac.createOscillator();
  const dst = ac.createMediaStreamDestination();
  osc.connect(dst);
  osc.start();
  pc.addTrack(dst.stream.getAudioTracks()[0], dst.stream);
  rename.push([dst.stream.id, 'audio']);
  const lossy = { ordered: false, maxRetransmits: 0 };
  for (const [label, opts] of [['ctl', {}], ['input', {}], ['mouse', lossy], ['pad', lossy]]) {
    const ch = pc.createDataChannel(label, opts);
    ch.onmessage = (e) => {
      let m;
      try { m = JSON.parse(e.data); } catch { m = { raw: e.data }; }
      got.push([label, m]);
      if (label === 'ctl' && m.t === 'ping') ch.send(JSON.stringify({ c: m.c, h: performance.now() + 5000, t: 'pong' }));
    };
  }
  await pc.setLocalDescription(await pc.createOffer());
  // Like the real host, this end trickles nothing: the offer carries every candidate.
  await new Promise((done, fail) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
    setTimeout(() => fail(new Error('the host page gathered no candidates in time')), 20000);
  });
  if (!/^a=candidate:/m.test(pc.localDescription.sdp)) throw new Error('the host page has no candidates: no network to gather on');
  let sdp = pc.localDescription.sdp;
  for (const [from, to] of rename) sdp = sdp.split(from).join(to);
  return sdp;
};
window.hostAnswer = (sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp });
</script></body>`;

const EVIL = '<img src=x onerror="window.__xss=1">';
let browser;
let server;
let onSocket = null;
let contexts = [];

before(async () => {
  server = await startServer({
    routes: {
      '/peer.html': () => ({ html: PEER }),
      '/api/info': () => ({ json: { fingerprint: 'ff', id: 'peerhost', mode: 'local', name: 'Peer' } }),
      '/api/lan': () => ({ json: [] }),
      '/api/support': () => ({ json: [] }),
    },
    ws: {
      '/ws': (s) => {
        const fn = onSocket;
        onSocket = null;
        if (fn) fn(s).catch((e) => ((s.failure = e), s.drop()));
        else s.drop();
      },
    },
  });
  browser = await launchChromium();
});

afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close().catch(() => {});
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function context(opts = {}) {
  const ctx = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1100, height: 860 }, ...opts });
  contexts.push(ctx);
  return ctx;
}

// Connects a viewer page to a fresh host peer with these monitors. Returns the viewer page,
// the host page, the signalling socket, take() for the messages recorded since the last take,
// and until(what, ok) that waits until those messages satisfy ok and then takes them.
async function connect(monitors, { perm = 'keyboard + mouse', init, viewerOpts } = {}) {
  // When each step was done, in ms from the start: a connection that does not come up says
  // how far it got.
  const t0 = Date.now();
  const steps = {};
  const step = (name) => (steps[name] = Date.now() - t0);
  const hostCtx = await context();
  const host = await hostCtx.newPage();
  await host.goto(server.origin + '/peer.html');
  step('host page');
  let sock;
  const ready = new Promise((resolve, reject) => {
    onSocket = async (s) => {
      try {
        sock = s;
        step('socket');
        s.send({ t: 'hello', nonce: 'ab'.repeat(16), host: 'Peer ' + EVIL, host_id: 'peerhost', codec: 'video/H264' });
        const auth = await s.next();
        assert.equal(auth.t, 'auth');
        step('auth');
        s.send({ t: 'ready', monitors, session: '0123abcd', perm, host: 'Peer ' + EVIL });
        s.send({ t: 'offer', sdp: await host.evaluate((m) => window.hostPeer(m), monitors) });
        step('offer');
        const answer = await s.next();
        assert.equal(answer.t, 'answer');
        step('answer');
        await host.evaluate((sdp) => window.hostAnswer(sdp), answer.sdp);
        resolve();
      } catch (e) {
        reject(e);
        throw e;
      }
    };
  });
  ready.catch(() => {}); // awaited below; a failure before that is no unhandled rejection
  const ctx = await context(viewerOpts);
  await ctx.addInitScript(traceConnectSteps);
  if (init) await ctx.addInitScript(init);
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  traceConsole(page);
  await page.goto(server.origin + '/');
  step('viewer page');
  await page.click('#connect', { noWaitAfter: true });
  const where = async () => {
    const pc = await host.evaluate(() => window.pc && { ice: pc.iceConnectionState, connection: pc.connectionState }).catch(() => null);
    return `steps ${JSON.stringify(steps)}, host peer ${JSON.stringify(pc)}, viewer ${await pageState(page)}, server ${server.eventsSince(t0)}`;
  };
  try {
    let timer;
    await Promise.race([ready, new Promise((_, fail) => (timer = setTimeout(() => fail(new Error('no signalling in time')), 60000)))]);
    clearTimeout(timer);
    await page.waitForSelector('#bar .bar-host', { timeout: 30000 });
    step('bar');
    await waitFor('a picture', () => page.evaluate(() => [...document.querySelectorAll('video.screen')].some((v) => !v.hidden && v.videoWidth > 0)), 60000);
    step('picture');
  } catch (e) {
    e.message += ` (${await where()})`;
    throw e;
  }
  if (process.env.ORVANE_DEBUG) console.log('connect', JSON.stringify(steps), 'server', server.eventsSince(t0), 'page', await pageState(page));
  let pending = [];
  const pull = async () => pending.push(...(await host.evaluate(() => window.got.splice(0))));
  const take = async () => {
    await pull();
    const m = pending;
    pending = [];
    return m;
  };
  const until = async (what, ok, ms = 30000) => {
    await waitFor(what, async () => (await pull(), ok(pending)), ms);
    const m = pending;
    pending = [];
    return m;
  };
  await take(); // what came before the test acts (first sub, pings)
  return { page, host, sock: () => sock, take, until };
}

// Waits until get() gives want, and fails with what it gave last.
async function settles(what, get, want, ms = 30000) {
  let last;
  try {
    await waitFor(what, async () => isDeepStrictEqual((last = await get()), want), ms);
  } catch {
    assert.deepEqual(last, want, `${what}: did not settle`);
  }
}

// Puts the pointer on the bar. The bar hides itself a moment after it was shown unless the
// pointer is on it, so a click on it comes after this, as a person's would.
async function hoverBar(page) {
  let x = 550;
  await waitFor('the bar under the pointer', async () => {
    // The first move shows the bar; one over the shown bar makes it the hovered element.
    await page.mouse.move((x = x === 550 ? 551 : 550), 20);
    return page.evaluate(() => document.getElementById('bar').matches(':hover'));
  });
}

// Resolves once the page has drawn n more frames: every per-frame loop of the page has run.
const frames = (page, n = 10) =>
  page.evaluate((n) => new Promise((done) => {
    const tick = () => (--n <= 0 ? done() : requestAnimationFrame(tick));
    requestAnimationFrame(tick);
  }), n);

const ofType = (msgs, ch, t) => msgs.filter(([c, m]) => c === ch && (!t || m.t === t)).map(([, m]) => m);

async function shownColour(page) {
  return page.evaluate(() => {
    const v = [...document.querySelectorAll('video.screen')].find((x) => !x.hidden);
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    return [...g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data.slice(0, 3)];
  });
}

function near(rgb, want, tol = 40) {
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tol);
}

const TWO = [
  { id: 0, name: 'left', x: 0, y: 0, w: 1280, h: 720, scale: 100, primary: false },
  { id: 1, name: 'right', x: 1280, y: 0, w: 640, h: 480, scale: 150, primary: true },
];

test('the viewer shows the primary monitor, subscribes it, pings, and shows statistics', async () => {
  const { page, until } = await connect(TWO);
  // The first frames of a loaded sender may come smaller and blurred: the picture settles.
  await settles('the primary (second) monitor at its size', async () => {
    const v = await page.evaluate(() => {
      const v = [...document.querySelectorAll('video.screen')].find((x) => !x.hidden);
      return [v.videoWidth, v.videoHeight, v.dataset.mon];
    });
    return [...v, near(await shownColour(page), [30, 200, 60])];
  }, [640, 480, '1', true]);
  // Bar: host name as text, one button per monitor with its tooltip, the permission pill.
  assert.equal(await page.textContent('.bar-host'), 'Peer ' + EVIL);
  assert.deepEqual(await page.$$eval('.bar-btn.mon', (b) => b.map((x) => x.title)), [
    'Monitor 1 · 1280×720 · 100% · Ctrl+Alt+Shift+1',
    'Monitor 2 · 640×480 · 150% · Ctrl+Alt+Shift+2',
  ]);
  assert.equal(await page.textContent('.pill.perm'), 'keyboard + mouse');
  // One ping a second, stamped with the page's clock: the timer keeps its beat (a late tick
  // makes one gap shorter and the next one longer), so the middle gap stays near a second.
  const pings = ofType(await until('five pings', (m) => ofType(m, 'ctl', 'ping').length >= 5), 'ctl', 'ping');
  assert.ok(pings.every((p) => typeof p.c === 'number'), JSON.stringify(pings));
  const gaps = pings.slice(1).map((p, i) => p.c - pings[i].c).sort((a, b) => a - b);
  assert.ok(gaps[0] > 400 && gaps[2] >= 800 && gaps[2] <= 2500, `ping gaps ${gaps.map(Math.round)} ms`);
  // Every figure comes from a statistics window of its own: wait for a text that has them all.
  const want = [
    /^Monitor 2 {2}latency /m,
    /^ {2}640×480 {2}\d+ fps/m,
    /^ {2}decode [\d.]+ ms {2}jitter buffer [\d.]+ ms/m,
    /round trip \d+\.\d ms/,
    /host send → your screen/,
  ];
  const hud = await waitFor('statistics', async () => {
    const t = await page.textContent('#hud-text');
    return want.every((re) => re.test(t)) && t;
  }, 30000);
  assert.doesNotMatch(hud, /Monitor 1/, 'only the monitors shown');
  assert.equal(await page.isVisible('#hud-chart'), true);
  await page.mouse.move(550, 20);
  await shot(page, 'live-peer');
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  assert.deepEqual(page.errors, []);
});

test('mouse: absolute moves, clicks with their position, buttons and wheel notches', async () => {
  const { page, until } = await connect(TWO.slice(0, 1).map((m) => ({ ...m, primary: true })));
  const box = await page.$eval('video.screen', (v) => {
    const r = v.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  // 1280x720 letterboxed into 1100x860: bars above and below.
  const ph = (box.width * 720) / 1280;
  const top = box.top + (box.height - ph) / 2;
  const at = (fx, fy) => [box.left + fx * box.width, top + fy * ph];
  const [cx, cy] = at(0.25, 0.75);
  await page.mouse.move(...at(0.5, 0.5));
  await page.mouse.move(cx, cy, { steps: 4 });
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.click(cx, cy, { button: 'right' });
  await page.mouse.click(cx, cy, { button: 'middle' });
  await page.mouse.wheel(0, 100);
  await page.mouse.wheel(-100, 0);
  // A press on the letterbox bar is not a click on the picture. A key after it marks the end:
  // the input channel is ordered, so all the page sent before the key has come once it has.
  await page.mouse.click(box.left + 10, box.top + 5);
  await page.keyboard.press('KeyZ');
  const target = (m) => Math.abs(m.x - 0.25) < 0.002 && Math.abs(m.y - 0.75) < 0.002;
  const msgs = await until('the marking key and the last move', (m) =>
    ofType(m, 'input', 'k').some((k) => k.c === 'KeyZ' && !k.d) && ofType(m, 'mouse', 'mm').some(target));
  const moves = ofType(msgs, 'mouse', 'mm');
  assert.ok(moves.length >= 1, 'moves go on the mouse channel');
  const last = moves.at(-1);
  assert.equal(last.m, 0);
  assert.ok(Math.abs(last.x - 0.25) < 0.002 && Math.abs(last.y - 0.75) < 0.002, JSON.stringify(last));
  assert.ok(moves.every((m) => m.x >= 0 && m.x <= 1 && m.y >= 0 && m.y <= 1 && String(m.x).split('.')[1]?.length <= 5));
  const input = ofType(msgs, 'input')
    .filter((m) => m.t !== 'k')
    .map((m) => (m.t === 'mm' ? 'mm' : m.t === 'mb' ? `mb${m.b}${m.d ? 'v' : '^'}` : `${m.t}:${m.dx},${m.dy}`));
  assert.deepEqual(input, ['mm', 'mb0v', 'mm', 'mb0^', 'mm', 'mb2v', 'mm', 'mb2^', 'mm', 'mb1v', 'mm', 'mb1^', 'wh:0,120', 'wh:-120,0']);
  const clickAt = ofType(msgs, 'input', 'mm')[0];
  assert.ok(Math.abs(clickAt.x - 0.25) < 0.002 && Math.abs(clickAt.y - 0.75) < 0.002);
  assert.deepEqual(page.errors, []);
});

test('keyboard: keys as codes, hotkeys switch monitors and layouts and are never sent', async () => {
  const { page, until } = await connect(TWO);
  const keys = (m) => ofType(m, 'input', 'k').map((k) => `${k.c}${k.d ? 'v' : '^'}`);
  const lastSub = (m) => ofType(m, 'ctl', 'sub').at(-1);
  const subIs = (mons) => (m) => isDeepStrictEqual(lastSub(m)?.mons, mons);
  await page.keyboard.press('a');
  await page.keyboard.press('Shift+Digit1');
  let msgs = await until('keys', (m) => keys(m).length >= 6);
  assert.deepEqual(keys(msgs), ['KeyAv', 'KeyA^', 'ShiftLeftv', 'Digit1v', 'Digit1^', 'ShiftLeft^']);

  // Ctrl+Alt+Shift+1: monitor 1, subscribed, with a key frame asked; Digit1 is not sent.
  const sent = []; // every key sent while the hotkeys are held
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Digit1');
  msgs = await until('monitor 1 subscribed', (m) => subIs([0])(m) && ofType(m, 'ctl', 'key').length);
  sent.push(...keys(msgs));
  assert.deepEqual(lastSub(msgs), { t: 'sub', mons: [0], audio: true });
  assert.deepEqual(ofType(msgs, 'ctl', 'key').at(-1), { t: 'key', mons: [0] });
  await waitFor('monitor 1 shown', async () => near(await shownColour(page), [220, 30, 30]));
  // Side by side: both monitors at once, placed by their desktop position.
  await page.keyboard.press('KeyS');
  msgs = await until('both monitors subscribed', subIs([0, 1]));
  sent.push(...keys(msgs));
  assert.deepEqual(lastSub(msgs), { t: 'sub', mons: [0, 1], audio: true });
  // Union 1920x720 into 1100x860: one factor 1100/1920, centred vertically.
  const s = 1100 / 1920;
  const top = Math.round((860 - 720 * s) / 2);
  await settles('tiles', () => page.$$eval('video.screen:not([hidden])', (v) =>
    v
      .map((x) => x.getBoundingClientRect())
      .map((r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)])
      .sort((a, b) => a[0] - b[0]),
  ), [
    [0, top, Math.round(1280 * s), Math.round(720 * s)],
    [Math.round(1280 * s), top, Math.round(640 * s), Math.round(480 * s)],
  ]);
  // Switching a monitor leaves side by side.
  await page.keyboard.press('Digit2');
  msgs = await until('monitor 2 subscribed', subIs([1]));
  sent.push(...keys(msgs));
  assert.deepEqual(lastSub(msgs), { t: 'sub', mons: [1], audio: true });
  assert.equal(await page.$$eval('video.screen:not([hidden])', (v) => v.length), 1);
  // Statistics off and stored.
  await page.keyboard.press('KeyH');
  await waitFor('statistics hidden', () => page.isHidden('#hud'));
  assert.equal(await page.evaluate(() => localStorage.getItem('ov.hud')), 'false');
  await page.keyboard.up('Shift');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  // The modifiers' releases come last on the ordered input channel: every key is in.
  msgs = await until('the modifiers released', (m) => keys(m).includes('ControlLeft^'));
  sent.push(...keys(msgs));
  const downs = sent.filter((k) => k.endsWith('v'));
  assert.deepEqual(downs, ['ControlLeftv', 'AltLeftv', 'ShiftLeftv'], 'no hotkey key is pressed on the host');
  // Losing the focus releases every key on the host.
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  msgs = await until('release', (m) => ofType(m, 'ctl', 'release').length);
  assert.deepEqual(ofType(msgs, 'ctl', 'release'), [{ t: 'release' }]);
  assert.deepEqual(page.errors, []);
});

test('sound toggles resubscribe; the roster fills People; Ctrl+Alt+Shift+D disconnects silently', async () => {
  const { page, sock, until } = await connect(TWO);
  const audio = await page.evaluate(() => {
    const a = document.getElementById('audio');
    return { tracks: a.srcObject ? a.srcObject.getAudioTracks().length : 0, muted: a.muted, paused: a.paused };
  });
  assert.deepEqual(audio, { tracks: 1, muted: false, paused: false });
  await hoverBar(page);
  await page.click('#bar >> text=Sound on', { noWaitAfter: true });
  const subs = ofType(await until('a subscription without sound', (m) => ofType(m, 'ctl', 'sub').length), 'ctl', 'sub');
  assert.deepEqual(subs.at(-1), { t: 'sub', mons: [1], audio: false });
  assert.equal(await page.evaluate(() => document.getElementById('audio').muted), true);
  sock().send({
    t: 'roster',
    roster: [
      { name: 'Linux PC (Chrome)', guest: false, perm: 'keyboard + mouse + pad 1', pad: 1, you: true },
      { name: 'Friend ' + EVIL, email: 'f@example.com' + EVIL, guest: true, perm: 'view only' },
    ],
  });
  await waitFor('people count', async () => (await page.textContent('#bar')).includes('People 2'));
  assert.equal(await page.textContent('.pill.perm'), 'keyboard + mouse + pad 1');
  await page.click('#bar >> text=People 2', { noWaitAfter: true });
  await shot(page, 'people-peer');
  const people = await page.$$eval('#people li', (li) => li.map((x) => x.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(people, ['You keyboard + mouse + pad 1', 'Friend ' + EVIL + ' guest f@example.com' + EVIL + ' view only']);
  const [bar, panel] = await page.$$eval('#bar, #people', (e) => e.map((x) => x.getBoundingClientRect().toJSON()));
  assert.ok(panel.top >= bar.bottom, 'the list opens below the bar');
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  await page.keyboard.press('Control+Alt+Shift+KeyD');
  await waitFor('home', () => page.isVisible('#home'));
  assert.equal(await page.isHidden('#msg'), true, 'no message after a chosen disconnect');
  assert.deepEqual(await sock().next(), { t: 'bye' });
  assert.equal(await page.$$eval('video', (v) => v.length), 0);
  assert.deepEqual(page.errors, []);
});

test('gamepad state goes on pad once this session holds a slot, and repeats', async () => {
  const init = () => {
    const pad = { connected: true, mapping: 'standard', axes: [0, 0, 0, 0], buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })) };
    window.__pad = pad;
    Object.defineProperty(navigator, 'getGamepads', { value: () => [pad] });
  };
  const { page, sock, take, until } = await connect(TWO, { init });
  // The pad loop runs each frame: after some frames without a slot, nothing went on pad.
  await frames(page);
  assert.deepEqual(ofType(await take(), 'pad'), [], 'no slot, nothing sent');
  const slotAt = Date.now();
  sock().send({ t: 'roster', roster: [{ name: 'me', perm: 'keyboard + mouse + pad 1', pad: 1, you: true }] });
  // With the slot the idle state goes at once.
  let msgs = ofType(await until('the idle state', (m) => ofType(m, 'pad').length), 'pad');
  await page.evaluate(() => {
    window.__pad.buttons[0] = { pressed: true, value: 1 };
    window.__pad.buttons[7] = { pressed: true, value: 0.5 };
    window.__pad.axes = [0.25, -1, 0, 0.1234];
  });
  // A held state repeats (every 50 ms); the same state at rest is not sent again.
  msgs = msgs.concat(ofType(await until('a held state, repeated', (m) => ofType(m, 'pad').filter((p) => p.b).length >= 4), 'pad'));
  const spanMs = Date.now() - slotAt;
  const held = msgs.filter((m) => m.b);
  assert.deepEqual(held[0], { b: 1 | 128, lx: 0.25, ly: -1, rx: 0, ry: 0.123, lt: 0, rt: 0.5 });
  assert.ok(held.every((m) => isDeepStrictEqual(m, held[0])), JSON.stringify(held));
  const idle = msgs.filter((m) => !m.b);
  assert.ok(idle.length >= 1 && idle.length <= 1 + spanMs / 1000, `idle state at most once a second, got ${idle.length} in ${spanMs} ms`);
  assert.deepEqual(page.errors, []);
});

test('phone keyboard: typed text, backspace and Enter; touch taps click', async () => {
  const { page, until } = await connect(TWO, { viewerOpts: { hasTouch: true, isMobile: false } });
  assert.equal(await page.isVisible('#bar >> text=Keyboard'), true);
  await hoverBar(page);
  await page.click('#bar >> text=Keyboard', { noWaitAfter: true });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'kbd');
  await page.keyboard.type('hi');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Enter');
  const enterUp = (m) => ofType(m, 'input', 'k').some((k) => k.c === 'Enter' && !k.d);
  let msgs = ofType(await until('Enter', enterUp), 'input');
  assert.deepEqual(msgs, [
    { t: 'txt', s: 'h' },
    { t: 'txt', s: 'i' },
    { t: 'k', c: 'Backspace', d: true },
    { t: 'k', c: 'Backspace', d: false },
    { t: 'k', c: 'Enter', d: true },
    { t: 'k', c: 'Enter', d: false },
  ]);
  assert.equal(await page.inputValue('#kbd'), '\u00a0\u00a0');
  // Direct touch (a large screen): a tap clicks where the finger is.
  await page.evaluate(() => localStorage.setItem('ov.touchMode', '"direct"'));
  const box = await page.$eval('video.screen:not([hidden])', (v) => {
    const r = v.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.touchscreen.tap(box.x, box.y);
  msgs = await until('a click', (m) => ofType(m, 'input', 'mb').some((b) => !b.d));
  const clicks = ofType(msgs, 'input').map((m) => (m.t === 'mm' ? `mm ${m.x},${m.y}` : `mb${m.b}${m.d ? 'v' : '^'}`));
  assert.deepEqual(clicks, ['mm 0.5,0.5', 'mb0v', 'mb0^']);
  assert.deepEqual(page.errors, []);
});

test('My screens opens a pop-up on the other screen with the next monitor; closing it resubscribes', async () => {
  // Two local screens, as the window-management interface would report them.
  const init = () => {
    const a = { availLeft: 0, availTop: 0, availWidth: 1100, availHeight: 860, label: 'one' };
    const b = { availLeft: 1100, availTop: 0, availWidth: 800, availHeight: 600, label: 'two' };
    window.getScreenDetails = async () => ({ screens: [a, b], currentScreen: a });
  };
  const THREE = [...TWO, { id: 2, name: 'third', x: 1920, y: 0, w: 800, h: 600, scale: 100 }];
  const { page, until } = await connect(THREE, { init });
  const popupSeen = page.waitForEvent('popup');
  await page.keyboard.press('Control+Alt+Shift+KeyM');
  const popup = await popupSeen;
  await popup.waitForLoadState();
  // Current monitor 2 (the primary) stays; the pop-up shows the next one, monitor 3.
  const subs = ofType(await until('the pop-up subscribed', (m) => ofType(m, 'ctl', 'sub').length), 'ctl', 'sub');
  assert.deepEqual(subs.at(-1), { t: 'sub', mons: [1, 2], audio: true });
  await settles('the pop-up title', () => popup.title(), 'Peer ' + EVIL + ' · monitor 3');
  assert.equal(await popup.evaluate(() => window.name), 'ov-mon-2');
  await waitFor('pop-up picture', () => popup.evaluate(() => document.querySelector('video').videoWidth === 800), 60000);
  let colour;
  await waitFor('the third monitor\'s colour', async () => near((colour = await popupColour()), [40, 60, 230])).catch(() => {
    assert.fail(`third monitor's colour, got ${colour}`);
  });
  assert.match(await popup.textContent('body'), /Click to go full-screen on this monitor/);
  await popup.close();
  await until('resubscribed', (m) => isDeepStrictEqual(ofType(m, 'ctl', 'sub').at(-1)?.mons, [1]));
  assert.deepEqual(page.errors, []);

  async function popupColour() {
    return popup.evaluate(() => {
    const v = document.querySelector('video');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
      return [...g.getImageData(400, 300, 1, 1).data.slice(0, 3)];
    });
  }
});

test('My screens explains itself when the browser has one screen', async () => {
  const init = () => {
    const a = { availLeft: 0, availTop: 0, availWidth: 1100, availHeight: 860 };
    window.getScreenDetails = async () => ({ screens: [a], currentScreen: a });
  };
  const { page } = await connect(TWO, { init });
  await page.keyboard.press('Control+Alt+Shift+KeyM');
  await waitFor('toast', async () => (await page.textContent('#toast')) === 'Only one screen found on this device.');
});

test('game mouse: a press captures the pointer, moves go relative, toggling frees it', async () => {
  const { page, until } = await connect(TWO);
  await page.keyboard.press('Control+Alt+Shift+KeyL');
  await page.mouse.move(500, 400);
  await page.mouse.down();
  await waitFor('pointer lock', () => page.evaluate(() => document.pointerLockElement?.tagName === 'VIDEO'));
  await page.mouse.move(550, 420);
  await page.mouse.up();
  const msgs = await until('the release and a relative move', (m) =>
    ofType(m, 'input', 'mb').some((b) => !b.d) && ofType(m, 'mouse', 'mr').length);
  const rel = ofType(msgs, 'mouse', 'mr');
  assert.deepEqual(rel.at(-1), { t: 'mr', dx: 50, dy: 20 });
  // The press before the capture carries its position; once captured, only the button.
  const input = ofType(msgs, 'input').map((m) => m.t + (m.t === 'mb' ? (m.d ? 'v' : '^') : ''));
  assert.deepEqual(input.filter((t) => t !== 'k'), ['mm', 'mbv', 'mb^']);
  await page.keyboard.press('Control+Alt+Shift+KeyL');
  await waitFor('pointer free', () => page.evaluate(() => document.pointerLockElement === null));
  assert.deepEqual(page.errors, []);
});

test('Ctrl+Alt+Shift+F toggles full screen', async () => {
  const { page } = await connect(TWO);
  await page.keyboard.press('Control+Alt+Shift+KeyF');
  await waitFor('full screen', () => page.evaluate(() => document.fullscreenElement === document.documentElement));
  await page.keyboard.press('Control+Alt+Shift+KeyF');
  await waitFor('window again', () => page.evaluate(() => document.fullscreenElement === null));
  assert.deepEqual(page.errors, []);
});
