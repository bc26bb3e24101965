// Unit tests of the browser client's rules, run by `node --test` on web/app.js itself.
import assert from 'node:assert/strict';
import { createPublicKey, verify } from 'node:crypto';
import { test } from 'node:test';

import * as app from '../../web/app.js';

const { subtle } = globalThis.crypto;

test('device name from the user agent, then the browser', () => {
  const cases = [
    ['Mozilla/5.0 (X11; Linux x86_64; Steam Deck) AppleWebKit/537.36 Chrome/120.0 Safari/537.36', 'Steam Deck (Chrome)'],
    ['Mozilla/5.0 (X11; SteamOS; Linux x86_64) Firefox/121.0', 'Steam Deck (Firefox)'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36', 'Android phone (Chrome)'],
    ['Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 Chrome/120.0 Safari/537.36', 'Android tablet (Chrome)'],
    ['Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36 EdgA/120.0', 'Android phone (Edge)'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0', 'Windows PC (Edge)'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Windows PC (Firefox)'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0 Safari/537.36', 'Linux PC (browser)'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0 Safari/537.36', 'Linux PC (Chrome)'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 Version/17.2 Safari/605.1.15', 'Browser (browser)'],
    ['', 'Browser (browser)'],
  ];
  for (const [ua, want] of cases) assert.equal(app.defaultDeviceName(ua), want, ua);
});

test('two browsers of one kind differ by the tag of their keys, the start of their host ids', async () => {
  const ua = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0 Safari/537.36';
  const key = 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE' + 'A'.repeat(86) + '==';
  const tag = await app.keyTag(subtle, key);
  // The host's keyID: the first 6 bytes of SHA-256 over the key text, in hexadecimal.
  const { createHash } = await import('node:crypto');
  assert.equal(tag, createHash('sha256').update(key).digest('hex').slice(0, 4));
  assert.equal(app.defaultDeviceName(ua, tag), `Linux PC (Chrome) · ${tag}`);
  assert.notEqual(await app.keyTag(subtle, key.replace('AAAA', 'AAAB')), tag);
});

test('texts a person reads: the words of the host, then what to do', () => {
  const cases = [
    ['too many wrong codes, start again', /Connect to get a new code/],
    ['no pairing running for this device, start again', /two minutes/],
    ['host stopped', /Start it again/],
    ['hosting was switched off on this PC', /switch hosting on/],
    ['Hosting is switched off on Den PC.', /switch hosting on/],
    ['device removed on the host', /pair it again/],
    ['Could not reach the host', /same network/],
    ['could not start: no monitors', /host's log/],
    ['another device is pairing right now, try again in a minute', /^$/],
    ['something new', /^$/],
  ];
  for (const [text, want] of cases) assert.match(app.advice(text), want, text);
  assert.equal(app.wrongCodeText('wrong code', 1), 'wrong code: check the six digits on the host and type them again (4 tries left).');
  assert.match(app.wrongCodeText('wrong code', 4), /\(1 try left\)/);
});

test('reconnecting: after accidents with growing delays, never after an end on purpose', () => {
  for (const reason of ['host stopped', 'the host restarts', 'Connection closed', 'Connection lost', 'Could not reach the host']) {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 9].map((k) => app.retryDelay(reason, k)), [1000, 2000, 4000, 8000, 15000, 30000, 30000], reason);
  }
  for (const reason of ['', 'ended on the host', 'all sessions ended on the host', 'hosting was switched off on this PC',
    'device removed on the host', 'panic hotkey on the host', 'too many wrong codes, start again', 'Session ended']) {
    assert.equal(app.retryDelay(reason, 0), null, reason);
  }
});

test('pinch zoom keeps the point under the fingers and the picture over the whole box', () => {
  const z1 = app.zoomStep({ s: 1, tx: 0, ty: 0 }, { scale: 2, cx: 100, cy: 200 }, 400, 800);
  assert.deepEqual(z1, { s: 2, tx: -100, ty: -200 });
  // Panning stops at the edges; zooming out to 1 puts the picture back.
  assert.deepEqual(app.zoomStep(z1, { dx: 1000, dy: -5000 }, 400, 800), { s: 2, tx: 0, ty: -800 });
  assert.deepEqual(app.zoomStep(z1, { scale: 0.1, cx: 50, cy: 50 }, 400, 800), { s: 1, tx: 0, ty: 0 });
  assert.equal(app.zoomStep(z1, { scale: 100 }, 400, 800).s, app.ZOOM_MAX);
});

test('a renamed device is trimmed and cut to 40 characters without splitting one', () => {
  assert.equal(app.cleanDeviceName('  Kitchen tablet  '), 'Kitchen tablet');
  assert.equal(app.cleanDeviceName('x'.repeat(45)), 'x'.repeat(40));
  const emoji = '🎮'.repeat(41); // two UTF-16 units each
  assert.equal(app.cleanDeviceName(emoji), '🎮'.repeat(40));
  assert.equal(app.cleanDeviceName('   '), '');
  // Outside text stays text: the rule does not touch markup characters.
  assert.equal(app.cleanDeviceName('<img src=x onerror=alert(1)>'), '<img src=x onerror=alert(1)>');
});

test('pairing codes send digits only; invitations need 32 lower-case hex digits', () => {
  assert.equal(app.codeDigits('123 456'), '123456');
  assert.equal(app.codeDigits(' 012-345\n'), '012345');
  const tok = '0123456789abcdef0123456789abcdef';
  assert.equal(app.inviteToken('#invite=' + tok), tok);
  assert.equal(app.inviteToken('#invite=' + tok.toUpperCase()), '');
  assert.equal(app.inviteToken('#invite=' + tok.slice(1)), '');
  assert.equal(app.inviteToken('#connect'), '');
});

test('codec check names the codec and advises H.264', () => {
  const chrome = [{ mimeType: 'video/VP8' }, { mimeType: 'video/H264' }, { mimeType: 'video/AV1' }];
  assert.equal(app.codecSupported('video/H264', chrome), true);
  assert.equal(app.codecSupported('video/AV1', chrome), true);
  assert.equal(app.codecSupported('video/H265', chrome), false);
  assert.equal(app.codecSupported('', chrome), true);
  assert.equal(app.codecSupported('video/H265', null), true, 'a browser that cannot list codecs tries');
  const hevc = app.codecAdvice('video/H265');
  assert.match(hevc, /HEVC/);
  assert.match(hevc, /choose H\.264 \(works everywhere\)/);
  assert.match(app.codecAdvice('video/AV1'), /AV1/);
});

test('signalling messages leave empty keys out', () => {
  assert.deepEqual(app.message('auth', { key: 'K', sig: 'S', name: 'N', invite: '', token: undefined }), {
    t: 'auth',
    key: 'K',
    sig: 'S',
    name: 'N',
  });
  assert.deepEqual(app.message('bye'), { t: 'bye' });
});

test('the challenge signature is 64 raw bytes over the signed text, with a base64 SPKI key', async () => {
  const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
  assert.equal(pair.privateKey.extractable, false);
  const key = await app.publicKeyText(subtle, pair.publicKey);
  const sig = await app.signChallenge(subtle, pair.privateKey, 'h0st1d', 'ab'.repeat(16));
  assert.equal(sig.length, 88);
  assert.equal(Buffer.from(sig, 'base64').length, 64);
  const pub = createPublicKey({ key: Buffer.from(key, 'base64'), format: 'der', type: 'spki' });
  assert.equal(pub.asymmetricKeyDetails.namedCurve, 'prime256v1');
  const text = Buffer.from('orvane-remote-auth:h0st1d:' + 'ab'.repeat(16));
  const raw = Buffer.from(sig, 'base64');
  assert.ok(verify('sha256', text, { key: pub, dsaEncoding: 'ieee-p1363' }, raw));
  const other = Buffer.from('orvane-remote-auth:h0st1d:' + 'cd'.repeat(16));
  assert.ok(!verify('sha256', other, { key: pub, dsaEncoding: 'ieee-p1363' }, raw));
});

test('wheel deltas become host wheel units', () => {
  const cases = [
    [100, 0, 120], // one notch of a Chrome mouse wheel is one Windows notch
    [-100, 0, -120],
    [3, 1, 120],
    [1, 2, 800],
    [0.3, 0, 0],
    [4.6, 0, 6],
  ];
  for (const [d, mode, want] of cases) assert.equal(app.wheelUnits(d, mode), want, `${d} mode ${mode}`);
});

test('mouse positions are relative to the letterboxed picture', () => {
  // A 16:9 picture in a square box has bars above and below.
  const pic = app.pictureRect({ left: 0, top: 0, width: 1000, height: 1000 }, 1920, 1080);
  const near = (a, b) => assert.ok(Math.abs(a - b) < 1e-9, `${a} != ${b}`);
  near(pic.left, 0);
  near(pic.width, 1000);
  near(pic.height, 562.5);
  near(pic.top, 218.75);
  const mid = app.relativePoint(pic, 500, 500);
  near(mid.x, 0.5);
  near(mid.y, 0.5);
  const inBar = app.relativePoint(pic, 500, 100);
  assert.ok(!app.insidePicture(inBar));
  assert.ok(app.insidePicture(app.relativePoint(pic, 999.999, 781.2)));
  assert.equal(app.round5(1 / 3), 0.33333);
  assert.deepEqual([0, 1, 2, 3, 4, 5, -1].map(app.buttonNumber), [0, 1, 2, 3, 4, 0, 0]);
  assert.deepEqual([0, 1, 2, 3, 4].map(app.buttonBit), [1, 4, 2, 8, 16]);
});

test('side by side scales the union of the monitors by one factor, centred', () => {
  const mons = [
    { x: 0, y: 0, w: 1920, h: 1080 },
    { x: 1920, y: 0, w: 1280, h: 1024 },
  ];
  const r = app.sideLayout(mons, 1600, 900);
  const s = 1600 / 3200;
  assert.deepEqual(r[0], { left: 0, top: (900 - 1080 * s) / 2, width: 960, height: 540 });
  assert.deepEqual(r[1], { left: 960, top: (900 - 1080 * s) / 2, width: 640, height: 512 });
  // A monitor left of the primary one (negative desktop x) starts at the left edge.
  const neg = app.sideLayout([{ x: -1000, y: 0, w: 1000, h: 1000 }, { x: 0, y: 0, w: 1000, h: 1000 }], 400, 400);
  assert.equal(neg[0].left, 0);
  assert.equal(neg[1].left, 200);
  assert.equal(neg[0].top, 100);
});

test('subscriptions follow the layout; My screens shows the next monitors in order', () => {
  assert.deepEqual(app.visibleMonitors('single', 1, 3), [1]);
  assert.deepEqual(app.visibleMonitors('side', 1, 3), [0, 1, 2]);
  assert.deepEqual(app.visibleMonitors('multi', 0, 3, [1, 1, 7]), [0, 1]);
  // Three host monitors, two local screens: one pop-up with the next monitor, the third unseen.
  assert.deepEqual(app.popupMonitors(3, 0, 1), [1]);
  assert.deepEqual(app.popupMonitors(3, 2, 2), [0, 1]);
  assert.deepEqual(app.popupMonitors(2, 0, 3), [1]);
  assert.deepEqual(app.popupMonitors(1, 0, 2), []);
});

test('the first monitor: start when set, else the primary, else the first', () => {
  const mons = [{ id: 0 }, { id: 1, primary: true }, { id: 2 }];
  assert.equal(app.startMonitor(mons, 0), 1);
  assert.equal(app.startMonitor(mons, 3), 2);
  assert.equal(app.startMonitor(mons, 9), 2);
  assert.equal(app.startMonitor([{ id: 0 }, { id: 1 }], 0), 0);
  assert.equal(app.startMonitor([], 0), 0);
});

test('Ctrl+Alt+Shift hotkeys', () => {
  const k = (code, mods = {}) => ({ type: 'keydown', code, ctrlKey: true, altKey: true, shiftKey: true, ...mods });
  assert.deepEqual(app.hotkey(k('Digit1')), { action: 'monitor', index: 0 });
  assert.deepEqual(app.hotkey(k('Digit9')), { action: 'monitor', index: 8 });
  assert.equal(app.hotkey(k('Digit0')), null);
  const actions = { KeyS: 'side', KeyM: 'multi', KeyF: 'full', KeyL: 'game', KeyH: 'hud', KeyD: 'bye' };
  for (const [code, action] of Object.entries(actions)) assert.deepEqual(app.hotkey(k(code)), { action });
  assert.equal(app.hotkey(k('KeyA')), null);
  assert.equal(app.hotkey(k('KeyS', { altKey: false })), null);
  assert.equal(app.hotkey(k('KeyS', { type: 'keyup' })), null);
});

function pad(pressed = [], axes = [0, 0, 0, 0], values = {}) {
  const buttons = Array.from({ length: 17 }, (_, i) => ({ pressed: pressed.includes(i), value: values[i] ?? (pressed.includes(i) ? 1 : 0) }));
  return { connected: true, mapping: 'standard', buttons, axes };
}

test('gamepad state: button bits, axes and triggers rounded to 3 decimals', () => {
  assert.deepEqual(app.padState(null), { b: 0, lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0 });
  const s = app.padState(pad([0, 12, 16], [0.12345, -1, 0.5, -0.00001], { 6: 0.4567, 7: 1 }));
  assert.equal(s.b, (1 << 0) | (1 << 12) | (1 << 16));
  assert.deepEqual([s.lx, s.ly, s.rx, s.ry, s.lt, s.rt], [0.123, -1, 0.5, 0, 0.457, 1]);
  assert.equal(JSON.stringify(s).startsWith('{"b":'), true);
  assert.ok(!JSON.stringify(s).includes('-0'));
});

test('a lost pad message is repeated within 50 ms, within 1 s when idle', () => {
  const r = new app.PadRepeater();
  const idle = app.padState(null);
  const held = app.padState(pad([0]));
  assert.ok(r.next(idle, 0), 'the first state is sent');
  assert.equal(r.next(idle, 16), null);
  assert.equal(r.next(idle, 999), null);
  assert.ok(r.next(idle, 1000), 'idle state repeats after 1 s');
  assert.ok(r.next(held, 1010), 'a change is sent at once');
  assert.equal(r.next(held, 1040), null);
  const again = r.next(held, 1060);
  assert.equal(again, JSON.stringify(held), 'a held button repeats after 50 ms');
  assert.ok(r.next(idle, 1061), 'the release is sent at once');
});

test('clock offset and smoothed rtt from pongs; slow samples keep the offset', () => {
  const c = new app.ClockSync();
  c.pong(1000, 5010, 1020); // rtt 20, offset 5010 - 1010
  assert.equal(c.offset, 4000);
  assert.equal(c.srtt, 20);
  c.pong(2000, 6000, 2010); // rtt 10: a good sample moves the offset
  assert.equal(c.offset, 3995);
  assert.equal(c.srtt, 0.8 * 20 + 0.2 * 10);
  c.pong(3000, 9000, 3100); // rtt 100 >= 1.5 x 18: offset stays
  assert.equal(c.offset, 3995);
  assert.ok(Math.abs(c.srtt - (0.8 * 18 + 0.2 * 100)) < 1e-9);
  c.pong('x', 1, 2);
  assert.equal(c.offset, 3995);
});

test('latency from RTP timestamps, across the 32-bit wrap', () => {
  // Host at 1 h: frame sent 30 ms before the host time of display.
  const offset = 3_600_000 - 500;
  const sent = 3_600_000 - 30;
  const ts = Math.trunc(sent * 90) >>> 0;
  assert.ok(Math.abs(app.frameLatency(ts, 500, offset) - 30) < 0.02);
  // Near the wrap (about 13.25 h): the timestamp wrapped, the host time has not yet... and after.
  const P = app.RTP_PERIOD_MS;
  for (const hostNow of [P - 5, P + 5, 3 * P + 2]) {
    const sendAt = hostNow - 12;
    const t = Math.trunc(sendAt * 90) % 2 ** 32;
    const lat = app.frameLatency(t, 0, hostNow);
    assert.ok(Math.abs(lat - 12) < 0.05, `host ${hostNow}: ${lat}`);
  }
});

test('latency samples: plausible ones only, the last 60, their median', () => {
  const s = new app.LatencySamples();
  assert.equal(s.median(), null);
  assert.equal(s.push(-51), false);
  assert.equal(s.push(5001), false);
  assert.equal(s.push(NaN), false);
  assert.equal(s.push(-50), true);
  for (let i = 1; i <= 70; i++) s.push(i);
  assert.equal(s.values.length, 60);
  assert.equal(s.values[0], 11);
  assert.equal(s.median(), 40.5);
  assert.equal(app.median([3, 1, 2]), 2);
});

test('relative times and account computer order', () => {
  const m = 60_000;
  assert.equal(app.relativeTime(89_000), 'just now');
  assert.equal(app.relativeTime(91_000), '2 min ago');
  assert.equal(app.relativeTime(45 * m), '45 min ago');
  assert.equal(app.relativeTime(3 * 60 * m), '3 h ago');
  assert.equal(app.relativeTime(50 * 60 * m), '2 days ago');
  const sorted = app.sortComputers([
    { Name: 'b', Online: false },
    { Name: 'c', Online: true },
    { Name: 'a', Online: false },
    { Name: 'd', Online: true },
  ]);
  assert.deepEqual(sorted.map((c) => c.Name), ['c', 'd', 'a', 'b']);
  assert.equal(app.originOf('192.168.1.5', 27800), 'https://192.168.1.5:27800');
  assert.equal(app.originOf('fe80::1', 27800), 'https://[fe80::1]:27800');
});

test('home controller: a held direction repeats after 220 ms', () => {
  const n = new app.NavRepeat();
  assert.equal(n.update(1, 0), 1);
  assert.equal(n.update(1, 100), 0);
  assert.equal(n.update(1, 220), 1);
  assert.equal(n.update(1, 300), 0);
  assert.equal(n.update(1, 440), 1);
  assert.equal(n.update(0, 450), 0);
  assert.equal(n.update(-1, 460), -1);
  assert.equal(app.navDirection(pad([12])), -1);
  assert.equal(app.navDirection(pad([], [0, 0.7, 0, 0])), 1);
  assert.equal(app.navDirection(pad([], [0, 0.5, 0, 0])), 0);
});

// A touch fixture: a 1000 x 500 picture at the origin; records what would be sent.
function touch(mode, { zoomed = false, bandY = 0 } = {}) {
  const sent = [];
  const buzz = [];
  const views = [];
  const bars = [];
  const t = new app.TouchTracker((ch, ev) => sent.push([ch, ev]), (ms) => buzz.push(ms), {
    barZone: (x, y) => y < bandY,
    bar: () => bars.push(1),
    zoomed: () => zoomed,
    view: (step) => views.push(step),
  });
  t.mode = mode;
  t.m = 3;
  t.size = { w: 2000, h: 1000 };
  const pic = { left: 0, top: 0, width: 1000, height: 500 };
  const types = () => sent.map(([ch, e]) => `${ch}:${e.t}${e.t === 'mb' ? e.b + (e.d ? 'v' : '^') : ''}`);
  return { t, pic, sent, buzz, types, views, bars };
}

test('touch: a tap clicks left, a long press clicks right and vibrates', () => {
  for (const mode of ['direct', 'trackpad']) {
    const f = touch(mode);
    f.t.down(1, 100, 100, 0, f.pic);
    f.t.move(1, 105, 104, 100, f.pic); // 9 px: still a tap
    f.t.up(1, 105, 104, 200, f.pic);
    // Direct touch puts the pointer under the finger and clicks there; on a trackpad the small
    // slip moves the pointer and the click is where it is.
    if (mode === 'direct') {
      assert.deepEqual(f.types(), ['mouse:mm', 'input:mm', 'input:mb0v', 'input:mb0^'], mode);
      assert.deepEqual(f.sent[1][1], { t: 'mm', m: 3, x: 0.1, y: 0.2 });
    } else {
      assert.deepEqual(f.types(), ['mouse:mr', 'input:mb0v', 'input:mb0^'], mode);
    }

    const g = touch(mode);
    g.t.down(1, 100, 100, 0, g.pic);
    g.t.tick(549);
    assert.equal(g.buzz.length, 0);
    g.t.tick(550);
    g.t.up(1, 100, 100, 900, g.pic);
    const right = mode === 'direct' ? ['input:mm', 'input:mb2v', 'input:mb2^'] : ['input:mb2v', 'input:mb2^'];
    assert.deepEqual(g.types().filter((x) => x !== 'mouse:mm'), right, mode);
    assert.deepEqual(g.buzz, [20]);

    const slow = touch(mode);
    slow.t.down(1, 100, 100, 0, slow.pic);
    slow.t.up(1, 100, 100, 300, slow.pic); // longer than 280 ms, before the long press
    assert.deepEqual(slow.types().filter((x) => x !== 'mouse:mm'), [], mode);
  }
});

test('touch trackpad moves the host pointer from where it is by 1.8 x the finger', () => {
  const f = touch('trackpad');
  f.t.down(1, 500, 250, 0, f.pic);
  // 100 px of a 1000 px picture of a 2000 px monitor: 1.8 x 200 = 360 monitor pixels.
  f.t.move(1, 600, 250, 20, f.pic);
  assert.deepEqual(f.sent.at(-1), ['mouse', { t: 'mr', dx: 360, dy: 0 }]);
  // Fractions of a pixel add up instead of getting lost: 0.72 px a step, 10 steps.
  f.sent.length = 0;
  for (let k = 1; k <= 10; k++) f.t.move(1, 600, 250 + 0.2 * k, 20 + k, f.pic);
  assert.equal(f.sent.reduce((sum, [, e]) => sum + e.dy, 0), 7);
  f.t.up(1, 600, 252, 60, f.pic);
  assert.ok(!f.types().includes('input:mb0v'), 'a moving finger does not click');
  assert.ok(!f.types().includes('mouse:mm') && !f.types().includes('input:mm'), 'never an absolute jump');
});

test('touch: a tap in the bar band shows the bar and clicks nothing', () => {
  for (const mode of ['direct', 'trackpad']) {
    const f = touch(mode, { bandY: 60 });
    f.t.down(1, 200, 30, 0, f.pic);
    f.t.up(1, 200, 30, 100, f.pic);
    f.t.down(1, 200, 30, 200, f.pic);
    f.t.tick(800); // nor a long press
    f.t.up(1, 200, 30, 900, f.pic);
    assert.deepEqual([f.bars.length, f.types()], [1, []], mode);
    // Below the band a tap clicks as before.
    f.t.down(1, 200, 300, 1000, f.pic);
    f.t.up(1, 200, 300, 1100, f.pic);
    assert.ok(f.types().includes('input:mb0v'), mode);
  }
});

test('touch: a pinch zooms, two fingers together pan once zoomed, and neither scrolls', () => {
  const f = touch('direct');
  f.t.down(1, 100, 100, 0, f.pic);
  f.t.down(2, 200, 100, 10, f.pic);
  f.t.move(2, 300, 100, 30, f.pic); // the span grows from 100 to 200 px
  assert.equal(f.views.length, 1);
  assert.equal(f.views[0].scale, 2);
  assert.deepEqual([f.views[0].cx, f.views[0].cy], [200, 100]);
  f.t.up(1, 0, 0, 40, f.pic);
  f.t.up(2, 0, 0, 50, f.pic);
  assert.ok(!f.types().some((x) => x.endsWith(':wh') || x === 'input:mb2v'), f.types().join());

  const g = touch('direct', { zoomed: true });
  g.t.down(1, 100, 100, 0, g.pic);
  g.t.down(2, 200, 100, 10, g.pic);
  g.t.move(1, 100, 150, 20, g.pic);
  g.t.move(2, 200, 150, 20, g.pic);
  assert.deepEqual(g.views.map((v) => [v.scale, v.dx, v.dy]), [[1, 0, 25], [1, 0, 25]]);
  assert.ok(!g.types().some((x) => x.endsWith(':wh')));
});

test('touch direct: moving more than 12 px drags with the left button', () => {
  const f = touch('direct');
  f.t.down(1, 100, 100, 0, f.pic);
  f.t.move(1, 106, 106, 30, f.pic); // 12 px: not yet
  assert.ok(!f.types().includes('input:mb0v'));
  f.t.move(1, 107, 106, 40, f.pic); // 13 px
  f.t.move(1, 300, 200, 60, f.pic);
  f.t.tick(600); // a long press cannot fire during a drag
  f.t.up(1, 300, 200, 700, f.pic);
  assert.deepEqual(f.types(), ['mouse:mm', 'input:mb0v', 'mouse:mm', 'mouse:mm', 'input:mb0^']);
  assert.deepEqual(f.sent[3][1], { t: 'mm', m: 3, x: 0.3, y: 0.4 });
  assert.deepEqual(f.buzz, []);
});

test('touch: two fingers scroll by 8 px steps and a two-finger tap clicks right', () => {
  const f = touch('direct');
  f.t.down(1, 100, 100, 0, f.pic);
  f.t.move(1, 120, 100, 10, f.pic); // drag starts
  f.t.down(2, 200, 100, 20, f.pic); // second finger ends it
  assert.deepEqual(f.types().slice(-1), ['input:mb0^']);
  f.sent.length = 0;
  // Both fingers up by 10 px: 10 px of motion, one step, the content scrolls down.
  f.t.move(1, 120, 90, 30, f.pic);
  f.t.move(2, 200, 90, 30, f.pic);
  assert.deepEqual(f.sent, [['input', { t: 'wh', dx: 0, dy: 60 }]]);
  f.t.move(1, 120, 110, 40, f.pic);
  f.t.move(2, 200, 110, 40, f.pic);
  assert.deepEqual(f.sent.at(-1), ['input', { t: 'wh', dx: 0, dy: -60 }]);
  f.t.up(1, 0, 0, 50, f.pic);
  f.t.up(2, 0, 0, 60, f.pic);
  assert.ok(!f.types().includes('input:mb2v'), 'a scroll is no tap');

  const g = touch('trackpad');
  g.t.down(1, 100, 100, 0, g.pic);
  g.t.down(2, 200, 100, 30, g.pic);
  g.t.move(2, 205, 103, 60, g.pic);
  g.t.tick(600); // no long press with two fingers
  g.t.up(2, 205, 103, 200, g.pic);
  g.t.up(1, 100, 100, 250, g.pic);
  // On the trackpad the click is where the host pointer is: no absolute move before it.
  assert.deepEqual(g.types(), ['input:mb2v', 'input:mb2^']);
  assert.deepEqual(g.buzz, []);
});

test('phone keyboard input: text, backspace, line breaks and compositions', () => {
  assert.deepEqual(app.phoneInput('insertText', 'a', false), [{ t: 'txt', s: 'a' }]);
  assert.deepEqual(app.phoneInput('insertText', 'a', true), []);
  assert.deepEqual(app.phoneInput('insertCompositionText', 'hel', false), []);
  assert.deepEqual(app.phoneInput('deleteContentBackward', null, false), app.keyTap('Backspace'));
  assert.deepEqual(app.phoneInput('insertLineBreak', null, false), [
    { t: 'k', c: 'Enter', d: true },
    { t: 'k', c: 'Enter', d: false },
  ]);
  assert.ok(app.PHONE_KEYS.has('ArrowLeft') && app.PHONE_KEYS.has('Tab') && !app.PHONE_KEYS.has('KeyA'));
  assert.equal(app.NBSP2, '\u00a0\u00a0');
});

test('video statistics between two reports', () => {
  const before = { timestamp: 1000, bytesReceived: 0, framesDecoded: 100, totalDecodeTime: 0.2, jitterBufferDelay: 1.0, jitterBufferEmittedCount: 100 };
  const now = {
    timestamp: 2000,
    bytesReceived: 1_000_000,
    framesDecoded: 160,
    totalDecodeTime: 0.32,
    jitterBufferDelay: 1.6,
    jitterBufferEmittedCount: 160,
    frameWidth: 1280,
    frameHeight: 720,
    packetsLost: 2,
    decoderImplementation: 'FFmpeg',
  };
  const f = app.videoFigures(now, before);
  assert.equal(f.mbit, 8);
  assert.ok(Math.abs(f.decodeMs - 2) < 1e-9);
  assert.ok(Math.abs(f.jitterMs - 10) < 1e-9);
  assert.equal(f.fps, 60);
  assert.deepEqual([f.width, f.height, f.lost, f.decoder], [1280, 720, 2, 'FFmpeg']);
  assert.equal(app.videoFigures(now, null).mbit, null);
});

test('the host part of the latency: the whole way to the screen, and a lowered picture', () => {
  const ages = app.hostAges({ t: 'age', mons: [{ ms: 12.4 }, { ms: 830, low: '30 fps' }, { ms: null }, 'junk', { ms: -3, low: 7 }] });
  assert.deepEqual(ages, [
    { ms: 12.4, low: '' },
    { ms: 830, low: '30 fps' },
    { ms: null, low: '' },
    { ms: null, low: '' },
    { ms: null, low: '' },
  ]);
  assert.deepEqual(app.hostAges({ t: 'age' }), []);
  assert.deepEqual(app.wholeLines(20.6, ages[0]), ['  capture → your screen 33 ms (host 12 ms)']);
  assert.deepEqual(app.wholeLines(20, ages[1]), [
    '  capture → your screen 850 ms (host 830 ms)',
    "  lowered to 30 fps: the host's encoder could not keep up",
  ]);
  // Nothing from the host yet, or nothing measured on this side: no whole figure.
  assert.deepEqual(app.wholeLines(20, ages[2]), []);
  assert.deepEqual(app.wholeLines(null, ages[0]), []);
  assert.deepEqual(app.wholeLines(20, undefined), []);
});
