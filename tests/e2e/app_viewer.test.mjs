// The application's own viewer (ui/stream.js over web/viewer.js) in headless Chromium against
// the real application (build/orvane-remote with no mode) and the real host (fake input) on a
// two-monitor Xvfb display, found on a private network of the test's namespace: the page
// streams through the application's bridge, which signs for it. The page is the application's
// start page (main.js with its stream layer, pop-up layer and toast), the viewer started from
// the test; the window's requests (/api/window) are recorded from the browser's side.
// Screenshots go to ORVANE_SHOTS when it names a folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, createPrivateKey, createPublicKey } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { BLUE, HOST_BIN, RED, hostCall, startHost } from './web_host.mjs';
import { hostLogHas, keepErrors, middleOf, near, pixels as videoPixels } from './viewer_page.mjs';
import { CHROME_UA, WEB, launchChromium, shot, startProcess, tempDir, waitFor } from './web_lib.mjs';

let tmp;
let app;
let host;
let browser;
let page;
let computer; // the host's entry in the application's computer list
let appId; // the application's device id on the host
let startAddress; // the application's start address, with its key
const windowModes = []; // Mode of every POST /api/window, in order

// The application's device key as the host stores a trusted device.
function appKey(appJson) {
  const der = Buffer.from(JSON.parse(appJson).device_key, 'base64');
  const priv = createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
  const key = createPublicKey(priv).export({ type: 'spki', format: 'der' }).toString('base64');
  const id = createHash('sha256').update(key).digest('hex').slice(0, 12);
  return { id, key };
}

before(async () => {
  tmp = tempDir('orvane-app-viewer-');
  // Hosts answer discovery only on private networks: a veth pair with both ends in this
  // namespace gives it one, and nothing leaves it.
  for (const args of [
    ['link', 'add', 'orv-lan0', 'type', 'veth', 'peer', 'name', 'orv-lan1'],
    ['addr', 'add', '192.168.77.1/24', 'broadcast', '192.168.77.255', 'dev', 'orv-lan0'],
    ['link', 'set', 'orv-lan1', 'up'],
    ['link', 'set', 'orv-lan0', 'up'],
  ]) {
    execFileSync(existsSync('/usr/sbin/ip') ? '/usr/sbin/ip' : '/sbin/ip', args, { stdio: 'pipe' });
  }
  // The desktop's browser is a stand-in that keeps the start address for the test.
  const bin = join(tmp.dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const addressFile = join(tmp.dir, 'start-address');
  // Chromium's application window where there is one, else the desktop's browser: both keep it.
  for (const name of ['chromium', 'xdg-open']) {
    writeFileSync(join(bin, name), `#!/bin/sh\nprintf '%s' "\${1#--app=}" > ${addressFile}\n`);
    chmodSync(join(bin, name), 0o755);
  }
  const hostdir = join(tmp.dir, 'no-local-host');
  mkdirSync(hostdir, { recursive: true });
  app = startProcess(HOST_BIN, [], {
    env: {
      XDG_CONFIG_HOME: join(tmp.dir, 'config'),
      HOME: tmp.dir,
      ORVANE_REMOTE_HOSTDIR: hostdir,
      PATH: bin + ':' + process.env.PATH,
    },
  });
  const start = await waitFor('the start address', () => {
    if (app.exited) throw new Error('the application ended: ' + app.output);
    return existsSync(addressFile) && readFileSync(addressFile, 'utf8');
  }, 30000);
  // The host trusts the application's device from its first start.
  const { id, key } = appKey(readFileSync(join(tmp.dir, 'config/OrvaneRemote/app/app.json'), 'utf8'));
  appId = id;
  host = await startHost({
    width: 1280,
    height: 480,
    monitors: 2,
    settings: {
      fps: 30,
      encoder: 'software',
      paired: [{ id, name: 'the app', key, source: 'paired', added: '2024-05-01T10:00:00Z' }],
    },
  });
  browser = await launchChromium();
  const ctx = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1100, height: 700 } });
  page = keepErrors(await ctx.newPage());
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/window') windowModes.push(JSON.parse(r.postData()).Mode);
  });
  startAddress = start;
  await openWindowPage(page);
  computer = await waitFor('the host on the network', async () => {
    const list = await page.evaluate(async () => (await window.T.pg.api('/api/state')).computers);
    return list.find((c) => c.where === 'lan');
  }, 30000);
});

// The application's page as its window has it (main.js with its layers and refresh); the test
// counts the refreshes the viewer asks for.
async function openWindowPage(page) {
  await page.goto(startAddress);
  await page.waitForFunction(() => document.getElementById('stream') && document.getElementById('modal'));
  await page.evaluate(async () => {
    const pg = await import('/page.js');
    const st = await import('/stream.js');
    pg.page.refreshes = 0;
    const refresh = pg.page.refresh;
    pg.page.refresh = async () => {
      await refresh();
      pg.page.state = await pg.api('/api/state');
      pg.page.refreshes++;
    };
    await pg.page.refresh();
    window.T = { pg, st };
  });
}

after(async () => {
  if (process.env.ORVANE_DEBUG) console.log(host?.log(), app?.output);
  await browser?.close();
  await host?.stop();
  await app?.kill();
  tmp?.remove();
});

// The colours at points of every shown video's picture, in its own pixels.
const pixels = (points) => videoPixels(page, '#stream video', points);
const logHas = (text, ms = 20000) => hostLogHas(host, text, ms);
const modalText = () => page.evaluate(() => (document.getElementById('modal').hidden ? '' : document.getElementById('modal').innerText));

async function connect() {
  await page.evaluate((c) => window.T.st.startStream(c), computer);
  await waitFor('the session', () => page.evaluate(() => !!window.T.st.current()?.conn.ctlOpen), 40000);
}

async function closeDialog() {
  await page.evaluate(() => document.querySelector('#modal button')?.click());
  await waitFor('no dialog', async () => (await modalText()) === '');
}

// Every message the page sends on a data channel and over the socket, with what arrives on
// ctl, in order (kept in window.sent).
function spy() {
  return page.evaluate(() => {
    window.sent = [];
    const dc = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (x) {
      window.sent.push(this.label + ' ' + (typeof x === 'string' ? x : `<${x.byteLength} bytes>`));
      return dc.call(this, x);
    };
    const ws = WebSocket.prototype.send;
    WebSocket.prototype.send = function (x) {
      window.sent.push('ws ' + x);
      return ws.call(this, x);
    };
    const ch = window.T.st.current().conn.channels.ctl;
    ch.addEventListener('message', (e) => window.sent.push('got ' + e.data));
  });
}

test('through the bridge: the connecting card, the picture of the monitor, a click reaching the host, the window asked for full screen only', async () => {
  await page.evaluate((c) => window.T.st.startStream(c), computer);
  await waitFor('the connecting card', () => page.evaluate(() => document.querySelector('.sv-card h2')?.textContent), 5000);
  await shot(page, 'app-viewer-connecting');
  const title = await page.evaluate(() => document.querySelector('.sv-card h2')?.textContent || '');
  // The card may already have gone on a quick machine; while it shows, it names the computer.
  if (title) assert.match(title, /^(Connecting to .+…)$/);
  await waitFor('the session', () => page.evaluate(() => !!window.T.st.current()?.conn.ctlOpen), 40000);
  // The default preferences: full screen at start, the system keys stay here.
  assert.deepEqual(windowModes, ['full']);
  // Two monitors of 640x480; the host's primary one is the first: red with a blue square.
  const [v] = await waitFor('the picture', async () => {
    const p = await pixels([[320, 240], [64, 64]]);
    return p.length === 1 && near(p[0].px[0], RED) && near(p[0].px[1], BLUE) && p;
  }, 30000);
  assert.deepEqual([v.mon, v.w, v.h], [0, 640, 480]);
  assert.equal(await page.textContent('.sv-hint'), 'Ctrl+Shift+M menu · Ctrl+Shift+W window · Ctrl+Shift+Q disconnect');
  const box = await middleOf(page, '#stream video:not([hidden])');
  await page.mouse.click(box.x, box.y);
  await logHas('fake input: button 0 down=true');
  await logHas('fake input: button 0 down=false');
  await page.keyboard.press('KeyB');
  await logHas('fake input: key 0x30 down=true');
  // Keys the window's hook caught go the same way while the menu is closed.
  assert.equal(await page.evaluate(() => window.ovKey('KeyN', true)), true);
  await logHas('fake input: key 0x31 down=true');
  await page.evaluate(() => window.ovKey('KeyN', false));
  // The phone keyboard's field: typed text and Enter; its Tab stays in the window.
  await page.focus('.sv-kbd');
  await page.keyboard.type('hi');
  await page.keyboard.press('Enter');
  await logHas('fake input: text "h"');
  await logHas('fake input: text "i"');
  await logHas('fake input: key 0x1c down=false');
  await page.keyboard.press('Tab');
  await page.focus('#stream');
  assert.ok(!host.log().includes('fake input: key 0xf '), 'no Tab from the field');
  await shot(page, 'app-viewer-stream');
  // Ctrl+Alt+Shift+2 shows the second monitor: blue with a red square.
  await page.keyboard.press('Control+Alt+Shift+Digit2');
  await waitFor('monitor 2', async () => {
    const p = await pixels([[320, 240], [64, 64]]);
    return p.length === 1 && p[0].mon === 1 && near(p[0].px[0], BLUE) && near(p[0].px[1], RED);
  }, 20000);
  assert.ok(!host.log().includes('fake input: key 0x3 '), 'the hotkey stays in the window');
  await page.keyboard.press('Control+Alt+Shift+Digit1');
  await waitFor('monitor 1', async () => {
    const p = await pixels([[320, 240]]);
    return p.length === 1 && p[0].mon === 0 && near(p[0].px[0], RED);
  }, 20000);
});

test('the menu: header, monitors, quality, stats, options, footer; a guest has no quality; Escape and a press on the picture close it', async () => {
  await spy();
  await page.keyboard.press('Control+Shift+KeyM');
  await page.waitForSelector('.sv-menu:not([hidden])', { timeout: 5000 });
  const menu = await page.evaluate(() => ({
    heads: [...document.querySelectorAll('.sv-menu h4')].map((h) => h.textContent),
    host: document.querySelector('.sv-host').textContent,
    where: document.querySelector('.sv-where').textContent,
    mons: [...document.querySelectorAll('.sv-menu .sv-btn.mon')].map((b) => [b.textContent, b.title]),
    buttons: [...document.querySelectorAll('.sv-menu .sv-btn')].map((b) => b.textContent),
    keys: document.querySelector('.sv-keys').textContent,
  }));
  assert.deepEqual(menu.heads, ['Monitor', 'Quality', 'Stats', 'Options']);
  assert.equal(menu.host, 'Test host');
  assert.equal(menu.where, 'On this network');
  assert.deepEqual(menu.mons, [['1', '640×480 · Ctrl+Alt+Shift+1'], ['2', '640×480 · Ctrl+Alt+Shift+2']]);
  for (const b of ['Side by side', 'My screens', '5', '80', 'Native', '720p', 'Stats overlay', 'Game mouse', 'Window / full', 'Disconnect']) {
    assert.ok(menu.buttons.includes(b), `${b} in ${menu.buttons}`);
  }
  assert.equal(menu.keys, 'Ctrl+Shift+M closes this menu · Ctrl+Shift+Q disconnects');
  assert.ok((await page.evaluate(() => window.sent)).includes('ctl {"t":"release"}'), 'opening the menu releases the keys');
  await waitFor('the figures in the menu', () => page.evaluate(() => /\d+×\d+/.test(document.querySelector('.sv-stats').textContent)), 10000);
  await shot(page, 'app-viewer-menu');
  // While the menu is open, neither the page's keys nor the window's hook reach the host.
  assert.equal(await page.evaluate(() => window.ovKey('KeyN', true)), false);
  await page.keyboard.press('KeyC');
  // The bandwidth goes to the host's settings.
  await page.click('.sv-menu .sv-btn >> text="20"', { noWaitAfter: true });
  await waitFor('the host at 20 Mbit/s', () => host.config().bitrate_kbps === 20000, 15000);
  assert.ok(!host.log().includes('fake input: key 0x2e'), 'no key C while the menu was open');
  assert.deepEqual(
    (await page.evaluate(() => window.sent)).filter((m) => m.includes('quality')),
    ['ctl {"t":"quality","kbps":20000}'],
  );
  // Escape closes it, and a press on the picture while it is open only closes it.
  await page.keyboard.press('Escape');
  await page.waitForSelector('.sv-menu', { state: 'hidden', timeout: 5000 });
  await page.keyboard.press('Control+Shift+KeyM');
  await page.waitForSelector('.sv-menu:not([hidden])', { timeout: 5000 });
  const before = (await page.evaluate(() => window.sent)).length;
  await page.mouse.click(200, 300);
  await page.waitForSelector('.sv-menu', { state: 'hidden', timeout: 5000 });
  const after = (await page.evaluate(() => window.sent)).slice(before);
  assert.ok(!after.some((m) => /"t":"mb"/.test(m)), `no press sent: ${after}`);
  // As a guest's session (the host's roster says so) the menu has no quality section; the
  // others' names and addresses show as they are, never as markup.
  const eve = { name: 'Eve <img src=x onerror="window.hacked=1">', email: '<b>eve@example.com</b>', perm: 'view only' };
  await page.evaluate(
    (eve) =>
      window.T.st.current().conn.onSignal(JSON.stringify({ t: 'roster', roster: [{ you: true, guest: true, name: 'Guest', perm: 'view only' }, eve] })),
    eve,
  );
  await page.keyboard.press('Control+Shift+KeyM');
  await page.waitForSelector('.sv-menu:not([hidden])', { timeout: 5000 });
  assert.deepEqual(await page.$$eval('.sv-menu h4', (h) => h.map((x) => x.textContent)), ['Monitor', 'Stats', 'Options']);
  const people = await page.evaluate(() => ({
    text: [...document.querySelectorAll('.sv-people li')].map((li) => [...li.children].map((x) => x.textContent).join(' ')),
    markup: !!document.querySelector('.sv-menu img, .sv-menu b'),
  }));
  assert.deepEqual(people, { text: ['You view only', `${eve.name} ${eve.email} view only`], markup: false });
  await page.keyboard.press('Control+Shift+KeyM');
  await page.waitForSelector('.sv-menu', { state: 'hidden', timeout: 5000 });
});

test('dropped files: without a file channel a message; on one a 5 GiB file is refused unsent and a small one goes in 64 KiB pieces', async () => {
  const drop = (files) =>
    page.evaluate((files) => {
      const list = files.map(([name, size, fake]) => {
        const f = new File([new Uint8Array(fake ? 1 : size)], name);
        if (fake) Object.defineProperty(f, 'size', { value: size });
        return f;
      });
      const e = new Event('drop', { bubbles: true, cancelable: true });
      Object.defineProperty(e, 'dataTransfer', { value: { files: list, types: ['Files'] } });
      document.querySelector('#stream video:not([hidden])').dispatchEvent(e);
    }, files);
  const toast = () => page.evaluate(() => (document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent));
  // The host of this system offers no file channel.
  await drop([['notes.txt', 10]]);
  await waitFor('the refusal', async () => (await toast()).startsWith('This computer does not accept files'), 5000);
  // A peer with a file channel: a channel of the page's own that records what it is given.
  await page.evaluate(() => {
    window.fileSent = [];
    window.T.st.current().conn.channels.file = {
      readyState: 'open',
      bufferedAmount: 0,
      send: (x) => window.fileSent.push(typeof x === 'string' ? JSON.parse(x) : x.byteLength),
      addEventListener() {},
      removeEventListener() {},
    };
  });
  await drop([['big.iso', 5 * 1024 ** 3, true], ['small.bin', 150000]]);
  await waitFor('the size refusal', async () => (await toast()) === 'big.iso is bigger than 4 GB', 5000);
  const sent = await waitFor('the small file', () => page.evaluate(() => window.fileSent.length >= 5 && window.fileSent), 10000);
  assert.deepEqual(sent, [{ t: 'start', name: 'small.bin', size: 150000 }, 65536, 65536, 18928, { t: 'end' }]);
  // The peer's answers on the control channel.
  for (const [m, want] of [
    [{ t: 'file', ok: true, name: 'small.bin' }, 'Sent small.bin to their Downloads'],
    [{ t: 'file', ok: false, name: 'small.bin', error: 'disk full' }, 'small.bin: disk full'],
  ]) {
    await page.evaluate((m) => window.T.st.current().conn.onCtlMessage(JSON.stringify(m)), m);
    await waitFor(want, async () => (await toast()) === want, 5000);
  }
  await page.evaluate(() => delete window.T.st.current().conn.channels.file);
});

test('Ctrl+Shift+Q while a key is held: the release reaches the host before the end; the window goes back, no dialog', async () => {
  await spy();
  windowModes.length = 0;
  const refreshes = await page.evaluate(() => window.T.pg.page.refreshes);
  await page.keyboard.down('KeyA');
  await logHas('fake input: key 0x1e down=true');
  await page.keyboard.press('Control+Shift+KeyQ');
  await page.keyboard.up('KeyA');
  await waitFor('the end', () => page.evaluate(() => !window.T.st.current() && document.getElementById('stream').hidden), 10000);
  const sent = await page.evaluate(() => window.sent);
  const release = sent.indexOf('ctl {"t":"release"}');
  const bye = sent.indexOf('ws {"t":"bye"}');
  assert.ok(release >= 0 && bye > release, sent.join('\n'));
  // The ping after the release came back before the socket closed: the host had the release.
  const ping = sent.findIndex((m, i) => i > release && m.startsWith('ctl {"t":"ping"'));
  const c = JSON.parse(sent[ping].slice(4)).c;
  const pong = sent.findIndex((m) => m.startsWith('got ') && JSON.parse(m.slice(4)).t === 'pong' && JSON.parse(m.slice(4)).c === c);
  assert.ok(ping > release && pong > ping && pong < bye, sent.join('\n'));
  await logHas('fake input: key 0x1e down=false');
  await waitFor('the window modes', () => windowModes.length >= 2, 5000);
  assert.deepEqual(windowModes, ['stream-off', 'window']);
  await waitFor('a state refresh', () => page.evaluate((n) => window.T.pg.page.refreshes > n, refreshes), 5000);
  assert.equal(await page.evaluate(() => window.T.pg.page.streaming), false);
  // Left by the person: no dialog.
  assert.equal(await modalText(), '');
});

test('viewer preferences changed through /api/settings apply on the next connection', async () => {
  await page.evaluate(async () => {
    const { pg } = window.T;
    const client = { ...pg.page.state.client, overlay: true, muted: true, pass_keys: true, start_full: false, vsync: true };
    await pg.api('/api/settings', { Client: client });
    await pg.page.refresh();
  });
  windowModes.length = 0;
  await connect();
  assert.deepEqual(windowModes, ['stream-on']);
  const seen = await page.evaluate(() => {
    const c = window.T.st.current().conn;
    const r = c.pc.getReceivers().find((x) => x.track.kind === 'video');
    return { muted: document.querySelector('#stream audio').muted, jitter: r.jitterBufferTarget };
  });
  assert.deepEqual(seen, { muted: true, jitter: 40 });
  const hud = await waitFor('the overlay with figures', async () => {
    const t = await page.evaluate(() => (document.querySelector('.sv-hud').hidden ? '' : document.querySelector('.sv-hud').textContent));
    return /^-?\d+ ms latency · network \d+ ms\n\d+ fps · 640×480 · \d+\.\d Mbit\/s\ndecode \d+\.\d ms · lost \d+$/.test(t) && t;
  }, 30000);
  assert.ok(!hud.includes('(relay)'), hud);
  await shot(page, 'app-viewer-overlay');
  // The session ends with a reason: the dialog says it, as text.
  await page.evaluate(() => window.T.st.stopStream('ended on <b>the host</b>'));
  await waitFor('the dialog', async () => (await modalText()).includes('Disconnected'), 5000);
  assert.match(await modalText(), /Disconnected\s+ended on <b>the host<\/b>/);
  assert.equal(await page.evaluate(() => !!document.querySelector('#modal b')), false);
  await closeDialog();
});

test('a host that no longer trusts the application: the pairing card names it, the code goes as digits, the stream follows', async () => {
  const r = await hostCall(host.port, '/api/admin/forget', { method: 'POST', body: { ID: appId } });
  assert.equal(r.status, 200, r.text);
  await page.evaluate((c) => window.T.st.startStream(c), computer);
  await waitFor('the pairing card', () => page.evaluate(() => document.querySelector('.sv-card h2')?.textContent === 'Pair with Test host'), 20000);
  assert.equal(await page.textContent('.sv-card .sv-note'), 'Signed in with the same e-mail on both PCs, you need no codes.');
  const code = await waitFor('a pairing code', async () => (await host.state())?.pair_code, 20000);
  // A wrong code first: the card stays, with the host's word.
  await page.fill('#sv-code', code === '000000' ? '111 111' : '000 000');
  await page.press('#sv-code', 'Enter');
  await waitFor('wrong code', () => page.evaluate(() => document.querySelector('.sv-card .sv-error')?.textContent === 'wrong code'), 20000);
  await page.fill('#sv-code', code.slice(0, 3) + ' ' + code.slice(3));
  await page.click('.sv-card button >> text=Pair', { noWaitAfter: true });
  await waitFor('the session', () => page.evaluate(() => !!window.T.st.current()?.conn.ctlOpen), 40000);
  await logHas(' is now a trusted device');
  await page.keyboard.press('Control+Shift+KeyQ');
  await waitFor('the end', () => page.evaluate(() => !window.T.st.current()), 10000);
});

test('touch on a phone-sized screen: the trackpad, and a tap anywhere clicks (no bar to show)', async () => {
  const ctx = await browser.newContext({
    viewport: { width: 390, height: 844 },
    screen: { width: 390, height: 844 },
    hasTouch: true,
    isMobile: true,
  });
  try {
    const phone = keepErrors(await ctx.newPage());
    await openWindowPage(phone);
    await phone.evaluate((c) => window.T.st.startStream(c), computer);
    await waitFor('the session', () => phone.evaluate(() => !!window.T.st.current()?.conn.ctlOpen), 40000);
    assert.equal(await phone.evaluate(() => window.T.st.current().touch?.mode), 'trackpad');
    const clicks = () => host.log().split('fake input: button 0 down=false').length - 1;
    const before = clicks();
    // The top band: the browser client shows its bar there; here it is the trackpad too.
    await phone.touchscreen.tap(195, 20);
    await waitFor('the tap as a click', () => clicks() === before + 1, 20000);
    await phone.keyboard.press('Control+Shift+KeyQ');
    await waitFor('the end', () => phone.evaluate(() => !window.T.st.current()), 10000);
    assert.deepEqual(phone.errors, []);
  } finally {
    await ctx.close();
  }
});

test('ICE servers a bridge passes on (as it does through the relay) reach the peer connection', async () => {
  // The first message of the bridge's socket is preceded by an `ice` message, as the bridge
  // sends one before anything else when it goes through the relay.
  await page.evaluate(() => {
    const WS = window.WebSocket;
    window.WebSocket = class extends WS {
      set onmessage(fn) {
        let first = true;
        super.onmessage = (e) => {
          if (first) fn({ data: JSON.stringify({ t: 'ice', servers: [{ urls: 'stun:127.0.0.1:9' }] }) });
          first = false;
          fn(e);
        };
      }
      get onmessage() {
        return super.onmessage;
      }
    };
    window.plainWebSocket = WS;
  });
  try {
    await connect();
    const servers = await page.evaluate(() => window.T.st.current().conn.pc.getConfiguration().iceServers);
    assert.deepEqual(servers.map((s) => s.urls), [['stun:127.0.0.1:9']]);
    await page.keyboard.press('Control+Shift+KeyQ');
    await waitFor('the end', () => page.evaluate(() => !window.T.st.current()), 10000);
  } finally {
    await page.evaluate(() => (window.WebSocket = window.plainWebSocket));
  }
});

test('the viewer core is one file: the application and the host serve the same bytes', async () => {
  const tree = readFileSync(join(WEB, 'viewer.js'), 'utf8');
  assert.equal(await page.evaluate(() => fetch('/viewer.js').then((r) => r.text())), tree);
  assert.equal((await hostCall(host.port, '/viewer.js')).text, tree);
});

test('a computer the application does not know: Not connected with the bridge text, nothing left running', async () => {
  windowModes.length = 0;
  await page.evaluate(() => window.T.st.startStream({ id: 'nope', name: 'Gone <i>PC</i>', where: 'lan' }));
  await waitFor('the dialog', async () => (await modalText()).includes('Not connected'), 10000);
  assert.match(await modalText(), /Not connected\s+This computer is not available right now\./);
  assert.equal(await page.evaluate(() => window.T.st.current()), null);
  await closeDialog();
  assert.deepEqual(page.errors, []);
});
