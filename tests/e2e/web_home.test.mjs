// The browser client in headless Chromium against a scripted host: the page is served from
// web/ over real HTTPS, the signalling socket is driven by the test, so that the home page,
// the device key, pairing texts and the page's answers to a misbehaving host can be checked
// exactly. The real host is exercised by web_viewer.test.mjs.
import assert from 'node:assert/strict';
import { createPublicKey, verify } from 'node:crypto';
import { after, afterEach, before, test } from 'node:test';

import { CHROME_UA, launchChromium, pageState, shot, startServer, traceConnectSteps, traceConsole, waitFor } from './web_lib.mjs';

// Clicks pass noWaitAfter: the page is one document and no click navigates, and Playwright's
// check for a navigation after a click waits on the renderer, which a loaded machine can keep
// busy past the click's whole timeout. Each test waits for what the click must show instead.

const EVIL = '<img src=x onerror="window.__xss=1">';
const HOST_ID = 'a1b2c3d4e5f6a7b8';

let browser;
let server;
let script = null; // async (socket, url) run for the next /ws or /support/connect socket
let support = [];
let me = null;
let signin = null;
let contexts = [];
let infoAnswer = null; // when set, /api/info answers once this promise settles

// As the host answers a device that is not at the PC: the list only for its signature over the
// host's challenge, a challenge otherwise.
const SUPPORT_NONCE = '00112233445566778899aabbccddeeff';
let supportSigned = 0;
function supportAnswer(req) {
  const key = req.headers['x-orvane-key'];
  const sig = req.headers['x-orvane-sig'];
  if (key && sig && req.headers['x-orvane-nonce'] === SUPPORT_NONCE) {
    const k = createPublicKey({ key: Buffer.from(key, 'base64'), format: 'der', type: 'spki' });
    const text = Buffer.from(`orvane-remote-auth:${HOST_ID}:${SUPPORT_NONCE}`);
    if (verify('sha256', text, { key: k, dsaEncoding: 'ieee-p1363' }, Buffer.from(sig, 'base64'))) {
      supportSigned++;
      return { json: support };
    }
  }
  return { status: 401, json: { error: 'only the owner', nonce: SUPPORT_NONCE, host_id: HOST_ID } };
}

function nextSocket(fn) {
  script = fn;
}

before(async () => {
  server = await startServer({
    routes: {
      '/api/info': async () => {
        await infoAnswer;
        return { json: { fingerprint: 'ff', id: HOST_ID, mode: 'local', name: 'Den ' + EVIL } };
      },
      // The list holds this host itself, which the page must leave out, and one other.
      '/api/lan': () => ({
        json: [
          { ID: HOST_ID, Name: 'this one', Addr: '127.0.0.1', Port: 1 },
          { ID: 'other01', Name: 'Attic ' + EVIL, Addr: '192.168.1.9', Port: 27800 },
        ],
      }),
      '/api/support': (req) => supportAnswer(req),
      '/acct/api/me': (req) =>
        req.headers.authorization === 'Bearer t0k' && me ? { json: me } : { status: 401, json: { error: 'sign in' } },
      'POST /acct/api/signin': (req, body) => signin(JSON.parse(body)),
      '/acct/api/signin/wait': (req, body, url) => signin({ wait: url.searchParams.get('id'), w: url.searchParams.get('w') }),
    },
    ws: {
      '/ws': (s, url) => run(s, url),
      '/support/connect': (s, url) => run(s, url),
    },
  });
  browser = await launchChromium();
});

afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close().catch(() => {});
  script = null;
  infoAnswer = null;
  sockets = [];
});

after(async () => {
  await browser?.close();
  await server?.close();
});

let sockets = []; // what each scripted socket came to: 'running', 'done' or its failure

function run(socket, url) {
  const fn = script;
  script = null;
  if (!fn) {
    sockets.push('dropped: no script');
    return socket.drop();
  }
  const at = sockets.push('running') - 1;
  fn(socket, url).then(
    () => (sockets[at] = 'done'),
    (e) => {
      sockets[at] = 'failed: ' + (e.message || e);
      socket.failure = e;
      socket.drop();
    },
  );
}

// waitFor on a page, whose time-out says what the page showed and what the sockets came to.
async function waitOn(page, what, fn, timeoutMs) {
  try {
    return await waitFor(what, fn, timeoutMs);
  } catch (e) {
    e.message += ` (page ${await pageState(page)}, sockets ${JSON.stringify(sockets)})`;
    throw e;
  }
}

async function newPage(hash = '') {
  const ctx = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1100, height: 860 } });
  contexts.push(ctx);
  await ctx.addInitScript(traceConnectSteps);
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  traceConsole(page);
  await page.goto(server.origin + '/' + hash);
  await page.waitForSelector('#device-name:not(:empty)');
  return page;
}

async function messageCard(page) {
  await page.waitForSelector('#msg:not([hidden])');
  return { title: await page.textContent('#msg-title'), text: await page.textContent('#msg-text') };
}

async function noMarkupFrom(page) {
  const injected = await page.evaluate(() => ({
    img: document.querySelectorAll('img').length,
    xss: window.__xss === 1,
  }));
  assert.deepEqual(injected, { img: 0, xss: false });
}

// hello with a fresh nonce; returns the nonce.
function hello(s, extra = {}) {
  const nonce = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
  s.send({ t: 'hello', nonce, host: 'Den', host_id: HOST_ID, codec: 'video/H264', ...extra });
  return nonce;
}

function checkAuth(auth, nonce) {
  assert.equal(auth.t, 'auth');
  const key = createPublicKey({ key: Buffer.from(auth.key, 'base64'), format: 'der', type: 'spki' });
  assert.equal(key.asymmetricKeyDetails.namedCurve, 'prime256v1');
  const sig = Buffer.from(auth.sig, 'base64');
  assert.equal(sig.length, 64);
  const text = Buffer.from(`orvane-remote-auth:${HOST_ID}:${nonce}`);
  assert.ok(verify('sha256', text, { key, dsaEncoding: 'ieee-p1363' }, sig), 'signature verifies');
}

test('home page: host facts, device name, network list, outside texts as text', async () => {
  // On a first visit the page knows this host's id only from /api/info: a slow answer must not
  // let this host into the list.
  infoAnswer = new Promise((r) => setTimeout(r, 1000));
  const page = await newPage();
  await waitFor('host name', async () => (await page.textContent('#host-name')).startsWith('Den'));
  assert.equal(await page.textContent('#host-name'), 'Den ' + EVIL);
  assert.equal(await page.title(), 'Den ' + EVIL + ' · Orvane Remote');
  assert.equal(await page.textContent('#host-where'), `Local-only mode · 127.0.0.1:${server.port}`);
  // The default name carries the start of the device key's id, stored once the key exists.
  const name = await waitFor('the device name with its key tag', async () => {
    const n = await page.textContent('#device-name');
    return /^Linux PC \(Chrome\) · [0-9a-f]{4}$/.test(n) && n;
  });
  assert.equal(await page.evaluate(() => localStorage.getItem('ov.name')), JSON.stringify(name));
  assert.equal(await page.evaluate(() => localStorage.getItem('ov.hostId')), JSON.stringify(HOST_ID));
  // The network list leaves out this host and links the others with #connect.
  await page.waitForSelector('#lan-list li');
  const lan = await page.$$eval('#lan-list li', (li) => li.map((x) => [x.querySelector('.name').textContent, x.querySelector('a').href]));
  assert.deepEqual(lan, [['Attic ' + EVIL, 'https://192.168.1.9:27800/#connect']]);
  assert.equal(await page.isHidden('#help-card'), true, 'nobody waits for help');
  // Rename: trimmed, cut to 40 characters, stored.
  await page.click('#rename', { noWaitAfter: true });
  await page.fill('#rename-field', '   ' + 'Kitchen tablet '.repeat(4) + '  ');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#device-name'), 'Kitchen tablet Kitchen tablet Kitchen ta');
  await noMarkupFrom(page);
  await shot(page, 'home-scripted');
  assert.deepEqual(page.errors, []);
});

test('account: sign-in polls until confirmed, lists computers and devices, sign out', async () => {
  let polls = 0;
  let confirmed = false; // the person clicks the link in the mail
  signin = (req) => {
    if (req.email) {
      assert.equal(req.kind, 'viewer');
      assert.match(req.name, /^Linux PC \(Chrome\) · [0-9a-f]{4}$/);
      assert.ok(Buffer.from(req.key, 'base64').length > 60);
      return { json: { status: 'pending', wait: 'w1', wait_secret: 's3cr3t', email: req.email } };
    }
    assert.deepEqual(req, { wait: 'w1', w: 's3cr3t' });
    polls++;
    return { json: confirmed ? { status: 'ok', token: 't0k', email: 'me@example.com' } : { status: 'pending' } };
  };
  const now = Date.now();
  me = {
    email: 'me@example.com' + EVIL,
    computers: [
      { ID: 'c1', Name: 'Zed', Online: false, LastBeat: new Date(now - 3 * 3600e3).toISOString(), Mode: 'local', LAN: ['10.0.0.2'], Port: 27800 },
      { ID: 'c2', Name: 'Office ' + EVIL, Online: true, LastBeat: new Date(now).toISOString(), Mode: 'remote', LAN: ['192.168.1.20', '10.0.0.3'], Port: 27805 },
    ],
    devices: [
      { ID: 'd1', Name: 'This browser', Kind: 'viewer', This: true, LastSeen: new Date(now).toISOString(), IPs: ['192.168.1.4'] },
      { ID: 'd2', Name: 'Old phone ' + EVIL, Kind: 'viewer', This: false, LastSeen: new Date(now - 20 * 60e3).toISOString(), IPs: ['1.2.3.4', '192.168.1.7'] },
    ],
  };
  const page = await newPage();
  await page.fill('#email', 'me@example.com');
  await page.click('#signin', { noWaitAfter: true });
  // While the service says pending, the page polls again (every 4 s) with the button disabled.
  await waitFor('mail sent text', async () => /We sent a mail to me@example\.com/.test(await page.textContent('#signin-status')));
  await waitFor('a poll answered pending', () => polls >= 1);
  assert.match(await page.textContent('#signin-status'), /We sent a mail to me@example\.com/);
  assert.equal(await page.isDisabled('#signin'), true);
  confirmed = true;
  await waitFor('token stored', () => page.evaluate(() => localStorage.getItem('ov.token') === '"t0k"'));
  await page.waitForSelector('#account-view li');
  assert.equal(await page.isHidden('#signin-card'), true);
  const rows = await page.$$eval('#account-view li', (li) => li.map((x) => x.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(rows, [
    'Office ' + EVIL + ' Online · Remote Connect',
    'Zed Offline · 3 h ago · Local-only',
    'This browser this device viewer · just now · 192.168.1.4',
    'Old phone ' + EVIL + ' viewer · 20 min ago · 192.168.1.7 Remove',
  ]);
  assert.equal(await page.getAttribute('#account-view a', 'href'), 'https://192.168.1.20:27805/#connect');
  const authHeaders = server.requests.filter((r) => r.path === '/acct/api/me').map((r) => r.headers.authorization);
  assert.deepEqual([...new Set(authHeaders)], ['Bearer t0k']);
  await noMarkupFrom(page);
  await page.click('text=Sign out', { noWaitAfter: true });
  await page.waitForSelector('#signin-card:not([hidden])');
  assert.equal(await page.evaluate(() => localStorage.getItem('ov.token')), null);
  // A token the service refuses (401) is forgotten.
  await page.evaluate(() => localStorage.setItem('ov.token', '"stale"'));
  await page.reload();
  await waitFor('stale token dropped', () => page.evaluate(() => localStorage.getItem('ov.token') === null));
  assert.deepEqual(page.errors, []);
});

test('pairing: signed auth, the code field sends digits only, errors stay on the card', async () => {
  const page = await newPage();
  const seen = [];
  let auth1;
  nextSocket(async (s) => {
    const nonce = hello(s);
    auth1 = await s.next();
    checkAuth(auth1, nonce);
    s.send({ t: 'pair' });
    seen.push(await s.next());
    s.send({ t: 'pair', error: 'wrong code' });
    seen.push(await s.next());
    s.send({ t: 'error', error: 'too many wrong codes, start again' });
    s.close();
  });
  await page.click('#connect', { noWaitAfter: true });
  await waitOn(page, 'pairing card', async () => (await page.textContent('#msg-title')) === 'Pair this device');
  assert.equal(await page.getAttribute('#pair-code', 'maxlength'), '7');
  assert.equal(await page.getAttribute('#pair-code', 'inputmode'), 'numeric');
  await page.fill('#pair-code', '123 456');
  await shot(page, 'pairing-scripted');
  await page.click('#msg-actions >> text=Pair', { noWaitAfter: true });
  await waitOn(page, 'wrong code shown', async () => (await page.textContent('#msg-extra .error')).startsWith('wrong code: check the six digits'));
  await page.fill('#pair-code', '654321');
  await page.press('#pair-code', 'Enter');
  const card = await waitOn(page, 'refusal', async () => {
    const c = await messageCard(page);
    return c.title === 'Not connected' && c;
  });
  assert.equal(card.text, 'too many wrong codes, start again');
  assert.deepEqual(seen, [
    { t: 'code', code: '123456' },
    { t: 'code', code: '654321' },
  ]);
  assert.match(auth1.name, /^Linux PC \(Chrome\) · [0-9a-f]{4}$/);
  assert.equal(auth1.invite, undefined);
  assert.equal(await page.isVisible('#home'), true);

  // The key is kept: non-extractable, P-256, for signing; the next connection signs with it.
  const stored = await page.evaluate(
    () =>
      new Promise((res, rej) => {
        const r = indexedDB.open('orvane-remote', 1);
        r.onerror = () => rej(r.error);
        r.onsuccess = () => {
          const g = r.result.transaction('keys').objectStore('keys').get('device');
          g.onsuccess = () => {
            const d = g.result;
            res({ pub: d.pub, ext: d.priv.extractable, curve: d.priv.algorithm.namedCurve, usages: d.priv.usages, type: d.priv.type });
          };
        };
      }),
  );
  assert.deepEqual(stored, { pub: auth1.key, ext: false, curve: 'P-256', usages: ['sign'], type: 'private' });
  await page.click('#msg-actions >> text=OK', { noWaitAfter: true });
  await page.reload();
  let auth2;
  nextSocket(async (s) => {
    const nonce = hello(s);
    auth2 = await s.next();
    checkAuth(auth2, nonce);
    s.send({ t: 'bye', error: 'ended on the host' });
    s.close();
  });
  await page.click('#connect', { noWaitAfter: true });
  await waitOn(page, 'bye', async () => (await messageCard(page)).text === 'ended on the host');
  assert.equal(auth2.key, auth1.key);
  // Cancel during pairing disconnects silently and sends bye.
  let afterCancel;
  nextSocket(async (s) => {
    hello(s);
    await s.next();
    s.send({ t: 'pair' });
    afterCancel = await s.next();
  });
  await page.click('#msg-actions >> text=OK', { noWaitAfter: true });
  await page.click('#connect', { noWaitAfter: true });
  await waitOn(page, 'pairing card', async () => (await page.textContent('#msg-title')) === 'Pair this device');
  await page.click('#msg-actions >> text=Cancel', { noWaitAfter: true });
  await waitFor('home again', () => page.isHidden('#msg'));
  await waitFor('bye after cancel', () => afterCancel);
  assert.deepEqual(afterCancel, { t: 'bye' });
  assert.equal(await page.isVisible('#home'), true);
  assert.deepEqual(page.errors, []);
});

test('a misbehaving host ends the view with a text and the page stays usable', async () => {
  const cases = [
    {
      name: 'HEVC the browser cannot decode: ends before auth',
      host: async (s) => {
        hello(s, { codec: 'video/H265' });
        s.got = await s.next();
      },
      title: 'Not connected',
      text: /cannot show HEVC video.*choose H\.264 \(works everywhere\)/,
      got: (m) => assert.deepEqual(m, { t: 'bye' }),
    },
    {
      name: 'socket closes before ready',
      host: async (s) => {
        hello(s);
        await s.next();
        s.drop();
      },
      title: 'Not connected',
      text: /^Could not reach the host$/,
    },
    {
      name: 'malformed offer',
      host: async (s) => {
        hello(s);
        await s.next();
        s.send({ t: 'ready', monitors: [{ id: 0, w: 640, h: 480, primary: true }], session: 'abcd0123', perm: 'keyboard + mouse' });
        s.send({ t: 'offer', sdp: 'v=0\r\nthis is no session description\r\n' });
        s.got = await s.next();
      },
      title: 'Disconnected',
      text: /offered a connection this browser cannot use/,
      got: (m) => assert.deepEqual(m, { t: 'bye' }),
    },
    {
      name: 'unknown message types are left alone; an error still ends',
      host: async (s) => {
        hello(s);
        await s.next();
        s.send({ t: 'shiny-new-thing', x: 1 });
        s.send({ t: 'error', error: 'Hosting is switched off on Den ' + EVIL + '.' });
        s.close();
      },
      title: 'Not connected',
      text: new RegExp('^Hosting is switched off on Den <img'),
    },
    {
      name: 'text that is no JSON object',
      host: async (s) => {
        hello(s);
        await s.next();
        s.send('[1,2');
      },
      title: 'Not connected',
      text: /cannot read/,
    },
    {
      name: 'signin asked of a guest',
      host: async (s) => {
        hello(s);
        await s.next();
        s.send({ t: 'signin' });
      },
      title: 'Not connected',
      text: /^This computer wants to know who you are\. Sign in with your email below, then click Join again\.$/,
      after: async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'email'),
    },
  ];
  let page = null;
  for (const c of cases) {
    let sock;
    nextSocket(async (s) => {
      sock = s;
      await c.host(s);
    });
    if (!page) {
      // The first case comes through #connect in the address, which connects at once.
      page = await newPage('#connect');
    } else {
      await page.click('#msg-actions >> text=OK', { noWaitAfter: true });
      await page.click('#connect', { noWaitAfter: true });
    }
    const card = await waitOn(page, c.name, async () => {
      const m = await messageCard(page);
      return m.title !== 'Connecting…' && m;
    });
    assert.equal(card.title, c.title, c.name);
    assert.match(card.text, c.text, c.name);
    assert.equal(await page.isVisible('#home'), true, c.name);
    assert.equal(await page.isHidden('#stage'), true, c.name);
    if (c.got) {
      await waitFor('host saw the end', () => sock.got !== undefined);
      c.got(sock.got);
    }
    if (c.after) await c.after();
    assert.equal(sock.failure, undefined, c.name);
  }
  assert.equal(new URL(page.url()).hash, '', '#connect is removed after a disconnect');
  await noMarkupFrom(page);
  assert.deepEqual(page.errors, []);
});

test('an invitation joins with the invite and the account token; support waits for a Yes', async () => {
  const tok = '0123456789abcdef0123456789abcdef';
  const page = await newPage('#invite=' + tok);
  assert.equal(await page.textContent('#this-label'), "You're invited");
  assert.equal(await page.textContent('#connect'), 'Join');
  assert.match(await page.textContent('#invite-line'), /approves every join.*Sign in below first if asked\.$/);
  await page.evaluate(() => localStorage.setItem('ov.token', '"guest-token"'));
  let auth;
  nextSocket(async (s) => {
    hello(s);
    auth = await s.next();
    s.send({ t: 'waiting', host: 'Den' });
    await s.next(); // bye on cancel
  });
  await page.click('#connect', { noWaitAfter: true });
  await waitOn(page, 'waiting card', async () => (await page.textContent('#msg-title')) === 'Waiting for approval');
  assert.equal(auth.invite, tok);
  assert.equal(auth.token, 'guest-token');
  await page.click('#msg-actions >> text=Cancel', { noWaitAfter: true });
  await waitFor('home', () => page.isHidden('#msg'));
  assert.equal(new URL(page.url()).hash, '#invite=' + tok, 'an invitation keeps its address');

  // A support caller: listed with its time, connected through /support/connect?id=.
  support = [{ id: 'c0ffee01', name: 'Grandma ' + EVIL, since: new Date().toISOString() }];
  // The page asks for callers every 4 s.
  await page.waitForSelector('#help-card:not([hidden]) li', { timeout: 30000 });
  assert.match(await page.textContent('#help-list .name'), /^Grandma <img/);
  assert.match(await page.textContent('#help-list .small'), /^waiting since /);
  assert.ok(supportSigned > 0, 'the list came for the signed challenge');
  let url;
  nextSocket(async (s, u) => {
    url = u;
    // The hub's own challenge (this page is not at the host's PC), then the support program's:
    // the page answers each with its signature.
    const hub = hello(s, { codec: undefined });
    checkAuth(await s.next(), hub);
    const program = hello(s, { host: 'Grandma' });
    checkAuth(await s.next(), program);
    s.send({ t: 'waiting', host: 'Grandma' });
    await s.next();
  });
  await page.click('#help-list button', { noWaitAfter: true });
  await waitOn(page, 'support waiting card', async () => (await page.textContent('#msg-title')) === 'Waiting for a Yes');
  assert.equal(url.pathname + url.search, '/support/connect?id=c0ffee01');
  await page.keyboard.press('Escape');
  await waitFor('home', () => page.isHidden('#msg'));
  support = [];
  await noMarkupFrom(page);
  assert.deepEqual(page.errors, []);
});

test('a controller moves the focus on the home page and A clicks', async () => {
  const ctx = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1100, height: 860 } });
  contexts.push(ctx);
  // The test stands in for the gamepad: the page reads navigator.getGamepads() each frame. A
  // tap holds a button for exactly one read, however slow the frames come; the reads are
  // counted, so that the test knows when the page has seen a change.
  await ctx.addInitScript(() => {
    const pad = { connected: true, mapping: 'standard', axes: [0, 0, 0, 0], buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })) };
    window.__pad = pad;
    window.__reads = 0;
    window.__taps = new Set();
    Object.defineProperty(navigator, 'getGamepads', {
      value: () => {
        window.__reads++;
        for (const [i, b] of pad.buttons.entries()) {
          if (b.tapped) pad.buttons[i] = { pressed: false, value: 0 };
        }
        for (const i of window.__taps) pad.buttons[i] = { pressed: true, value: 1, tapped: true };
        window.__taps.clear();
        return [pad];
      },
    });
  });
  const page = await ctx.newPage();
  await page.goto(server.origin + '/');
  await page.waitForSelector('#lan-list li');
  // Sets a button and waits until the page's loop has read the pad since.
  const setButton = async (i, pressed) => {
    const at = await page.evaluate(([i, pressed]) => {
      window.__pad.buttons[i] = { pressed, value: pressed ? 1 : 0 };
      return window.__reads;
    }, [i, pressed]);
    await waitFor('the page to read the pad', () => page.evaluate((at) => window.__reads > at, at));
  };
  // One press, seen pressed by one frame and released by the next.
  const press = async (i) => {
    const at = await page.evaluate((i) => (window.__taps.add(i), window.__reads), i);
    await waitFor('the page to see a press', () => page.evaluate((at) => window.__reads >= at + 2, at));
  };
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
  await press(13); // down: the first control
  assert.equal(await focused(), 'connect');
  await press(13);
  assert.equal(await focused(), 'Connect'); // network list
  await press(12);
  assert.equal(await focused(), 'connect');
  // Holding down repeats: from Connect past the list link and the e-mail field, while a single
  // press moves one step.
  await setButton(13, true);
  await waitFor('the focus past the e-mail field', () => page.evaluate(() => {
    const a = document.activeElement;
    const signin = document.getElementById('signin');
    return a === signin || !!(signin.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING);
  }));
  await setButton(13, false);
  const held = await focused();
  assert.ok(['signin', 'rename'].includes(held), `held down reached ${held}`);
  // A on Rename opens its card; B closes it.
  await page.focus('#rename');
  await press(0);
  await waitFor('rename card', async () => (await page.textContent('#msg-title')) === 'Rename this device');
  await press(1);
  await waitFor('card closed', () => page.isHidden('#msg'));
});

test('without a secure context the page only says it needs HTTPS', async () => {
  const plain = await startServer({ tls: false });
  const b = await launchChromium([`--host-resolver-rules=MAP insecure.test 127.0.0.1`]);
  try {
    const page = await b.newPage();
    await page.goto(`http://insecure.test:${plain.port}/`);
    await page.waitForSelector('h1');
    assert.equal(await page.textContent('h1'), 'Needs HTTPS');
    assert.equal(await page.$$eval('button', (x) => x.length), 0);
    assert.equal(plain.requests.filter((r) => r.path.startsWith('/api/')).length, 0);
  } finally {
    await b.close();
    await plain.close();
  }
});
