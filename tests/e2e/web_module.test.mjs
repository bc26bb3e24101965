// web/app.js as a module that another page imports (as the viewer application's page will): it
// gives the rules and `Connection` without starting the home page, and a Connection ends
// everything it owns with one close. Served over real HTTPS to headless Chromium, the
// signalling socket scripted by the test.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import { CHROME_UA, launchChromium, startServer, waitFor } from './web_lib.mjs';

// A page of its own that imports app.js; it has the element the home page would fill first.
const OTHER = `<!doctype html><meta charset="utf-8"><title>Other page</title>
<p>This device: <strong id="device-name"></strong></p>
<script type="module">
import * as app from '/app.js';
window.app = app;
window.loaded = true;
</script>`;

let browser;
let server;
let onSocket = null;
let contexts = [];

before(async () => {
  server = await startServer({
    routes: {
      '/other.html': () => ({ html: OTHER }),
      '/api/info': () => ({ json: { fingerprint: 'ff', id: 'h1', mode: 'local', name: 'Den' } }),
      '/api/lan': () => ({ json: [] }),
      '/api/support': () => ({ json: [] }),
    },
    ws: {
      '/ws': (s) => {
        const fn = onSocket;
        onSocket = null;
        if (fn) fn(s);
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

async function newPage() {
  const ctx = await browser.newContext({ userAgent: CHROME_UA });
  contexts.push(ctx);
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

const apiCalls = () => server.requests.filter((r) => r.path.startsWith('/api/')).length;

test('another page that imports app.js gets the rules and Connection; the home page does not start', async () => {
  // The page's own entry starts at once: the device name is shown and stored, /api/info asked.
  const home = await newPage();
  const before = apiCalls();
  await home.goto(server.origin + '/');
  await waitFor('the home page started', async () => /^Linux PC \(Chrome\)/.test(await home.textContent('#device-name')));
  await waitFor('its first calls', () => apiCalls() > before);

  // Imported, app.js runs no start-up: everything start would do at once (and a failure on
  // the elements this page lacks) has happened by the time the import finished.
  const page = await newPage();
  const calls = apiCalls();
  await page.goto(server.origin + '/other.html');
  await page.waitForFunction(() => window.loaded === true);
  const seen = await page.evaluate(() => ({
    exported: Object.keys(window.app),
    isClass: typeof window.app.Connection === 'function',
    digits: window.app.codeDigits('123 456'),
    title: document.title,
    name: document.getElementById('device-name').textContent,
    stored: localStorage.getItem('ov.name'),
  }));
  for (const name of ['Connection', 'codeDigits', 'TouchTracker', 'PadRepeater', 'ClockSync', 'sideLayout']) {
    assert.ok(seen.exported.includes(name), `${name} is exported: ${seen.exported}`);
  }
  assert.equal(seen.isClass, true);
  assert.equal(seen.digits, '123456');
  assert.equal(seen.title, 'Other page');
  assert.equal(seen.name, '');
  assert.equal(seen.stored, null);
  assert.equal(apiCalls(), calls, 'no call of the home page');
  assert.deepEqual(page.errors, []);
});

test('a Connection speaks for its view, and one close ends its socket, timers, frames and listeners', async () => {
  const page = await newPage();
  await page.goto(server.origin + '/other.html');
  await page.waitForFunction(() => window.loaded === true);

  let sock;
  const greeted = new Promise((resolve, reject) => {
    onSocket = async (s) => {
      try {
        sock = s;
        s.send({ t: 'hello', nonce: 'ab'.repeat(16), host: 'Den', host_id: 'h1' });
        resolve(await s.next());
      } catch (e) {
        reject(e);
      }
    };
  });
  await page.evaluate(async () => {
    const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
    const seen = (window.seen = []);
    const c = new window.app.Connection('/ws', {
      url: `wss://${location.host}/ws`,
      identity: {
        key: async () => ({ priv: pair.privateKey, pub: 'PUB' }),
        name: () => 'Tester',
        invite: () => '',
        token: () => 'never sent without an invitation',
      },
      view: {
        hostId: (id) => seen.push(['hostId', id]),
        pair: (error) => seen.push(['pair', error]),
        closed: (reason, hadPeer) => seen.push(['closed', reason, hadPeer]),
      },
    });
    window.conn = c;
    c.open();
  });
  const auth = await greeted;
  assert.equal(auth.t, 'auth');
  assert.equal(auth.key, 'PUB');
  assert.equal(auth.name, 'Tester');
  assert.equal(auth.invite, undefined);
  assert.equal(auth.token, undefined);
  assert.equal(Buffer.from(auth.sig, 'base64').length, 64);

  sock.send({ t: 'pair', error: 'wrong code' });
  await page.waitForFunction(() => window.seen.some((e) => e[0] === 'pair'));
  const code = await page.evaluate(async () => {
    // Everything a connection can own, each seen running once before the close.
    const c = window.conn;
    const runs = (window.runs = { every: 0, after: 0, frame: 0, heard: 0 });
    window.target = new EventTarget();
    c.every(10, () => runs.every++);
    const again = () => c.after(10, () => (runs.after++, again()));
    again();
    const loop = () => c.frame(() => (runs.frame++, loop()));
    loop();
    c.listen(window.target, 'x', () => runs.heard++);
    window.target.dispatchEvent(new Event('x'));
    c.sendCode('123456');
    return window.seen;
  });
  assert.deepEqual(code, [['hostId', 'h1'], ['pair', 'wrong code']]);
  assert.deepEqual(await sock.next(), { t: 'code', code: '123456' });
  await page.waitForFunction(() => Object.values(window.runs).every((n) => n > 0));

  const frozen = await page.evaluate(() => {
    window.conn.close('done');
    window.conn.close('twice');
    const late = [window.conn.after(1, () => window.runs.after++), window.conn.frame(() => window.runs.frame++)];
    return { runs: { ...window.runs }, late };
  });
  assert.deepEqual(frozen.late, [0, null], 'nothing new starts on a closed connection');
  assert.deepEqual(await sock.next(), { t: 'bye' });
  assert.equal(await sock.next(), null, 'the socket closes after bye');

  // Timers and frames of the page itself (not the connection's) run on; by the time they have
  // run several times, any left-over one of the connection would have too.
  const after = await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.target.dispatchEvent(new Event('x'));
        let ticks = 0;
        let frames = 0;
        const check = () => {
          if (ticks < 5 || frames < 5) return;
          clearInterval(timer);
          resolve({ runs: window.runs, seen: window.seen });
        };
        const timer = setInterval(() => (ticks++, check()), 10);
        const frame = () => (frames++, check(), frames < 5 && requestAnimationFrame(frame));
        requestAnimationFrame(frame);
      }),
  );
  assert.deepEqual(after.runs, frozen.runs, 'nothing of the connection ran after its close');
  assert.deepEqual(after.seen, [['hostId', 'h1'], ['pair', 'wrong code'], ['closed', 'done', false]]);
  assert.deepEqual(page.errors, []);
});
