// The host controls page (host.html) in headless Chromium on the host PC itself (loopback),
// against the real host (build/orvane-remote with fake input) in a network namespace with one
// LAN address: every card with live data, launcher downloads, an invite and guests that wait,
// approval with the free gamepad slot and a denial, the pad selector through refreshes, a kick,
// settings the host refuses, codec, mode, pause, the account, renaming, support packages. Then
// the page's drawing of a crowded state with a hostile text in every place that comes from
// outside (the real state with those fields replaced on its way to the page), the pairing
// code, and a host that stops answering.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { hostCall, inPrivateNetwork, startHost } from './web_host.mjs';
import { closeBrowserAndHost, keepErrors, lanAddress } from './viewer_page.mjs';
import { CHROME_UA, launchChromium, waitFor } from './web_lib.mjs';

// Clicks pass noWaitAfter: no click of these pages navigates (see web_home.test.mjs).
const EVIL = '<img src=x onerror="window.__xss=1">';
const evil = (word) => word + ' ' + EVIL;

let host;
let browser;
let ctx;
let page; // host.html
let guests = []; // the guests' pages
let link; // the invite link the page made
let stateReads = 0;

before(async () => {
  if (!inPrivateNetwork()) throw new Error('run through tests/support/private-net (CTest does)');
  lanAddress();
  host = await startHost({ sound: false, settings: { name: 'Den', fps: 30, encoder: 'software' } });
  browser = await launchChromium();
  ctx = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1100, height: 900 }, acceptDownloads: true, ignoreHTTPSErrors: true });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
  page = keepErrors(await ctx.newPage());
  page.on('request', (r) => r.url().endsWith('/api/admin/state') && stateReads++);
  await page.goto(host.origin + '/host.html');
});

after(() => closeBrowserAndHost(browser, host));

const admin = (action, body) => hostCall(host.port, '/api/admin/' + action, { method: 'POST', body });
const text = (sel) => page.textContent(sel);
const texts = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const visibleText = () => page.evaluate(() => document.body.innerText);
const settled = (what, fn, want, ms = 15000) =>
  waitFor(`${what} to be ${JSON.stringify(want)}`, async () => JSON.stringify(await fn()) === JSON.stringify(want), ms);
// The next state reads of the page (each poll is one).
const reads = (n) => {
  const until = stateReads + n;
  return waitFor(`${n} state reads`, () => stateReads >= until, 15000);
};

async function fullShot(name) {
  if (process.env.ORVANE_SHOTS) await page.screenshot({ path: `${process.env.ORVANE_SHOTS}/${name}.png`, fullPage: true, animations: 'disabled' });
}

async function noMarkupFrom(p) {
  const injected = await p.evaluate(() => ({ img: document.querySelectorAll('img').length, xss: window.__xss === 1 }));
  assert.deepEqual(injected, { img: 0, xss: false });
}

// A guest's page at the invite link, named `name`, asking to join.
async function guestAsks(name) {
  const g = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 800, height: 600 } });
  await g.addInitScript((n) => localStorage.setItem('ov.name', JSON.stringify(n)), name);
  const p = await g.newPage();
  guests.push(g);
  await p.goto(link);
  await waitFor('the invitation', async () => (await p.textContent('#connect')) === 'Join');
  await p.click('#connect', { noWaitAfter: true });
  await waitFor('the waiting card', async () => (await p.textContent('#msg-title')).includes('Waiting'), 30000);
  return p;
}

test('every card shows the host as it is, and the launcher links download its launchers', async () => {
  const s = await host.state();
  await settled('the title', () => text('#title'), 'Den');
  assert.equal(await page.title(), 'Den · Host controls · Orvane Remote');
  assert.equal(await text('#subtitle'), 'Local-only mode · nobody connected');
  const fp = s.fingerprint.slice(0, 32).match(/.{4}/g).join(' ');
  assert.equal(await text('#fingerprint'), fp);
  assert.deepEqual(await texts('#address-list .item'), [`https://192.168.77.1:${host.port}/`]);
  assert.deepEqual(await texts('#monitor-list .item'), [`Monitor 1 · main · 1280 × 720 · 100 %${s.monitors[0].gpu ? ' · ' + s.monitors[0].gpu : ''}`]);
  assert.deepEqual(await texts('#codecs .active'), ['H.264']);
  assert.deepEqual(await texts('#modes .active'), ['Local-only']);
  assert.match(await text('#mode-note'), /tunnel gateway \(192\.168\.2\.100\) is refused/);
  assert.equal(await page.inputValue('#settings-form [name=fps]'), '30');
  assert.equal(await page.inputValue('#settings-form [name=port]'), String(host.port));
  assert.equal(await page.isVisible('#account-out'), true);
  assert.equal(await page.isVisible('#pair-card'), false);
  assert.equal(await page.isVisible('#join-card'), false);

  const cases = [
    ['#launch-deck', 'orvane-remote-Den.sh', /^#!\/bin\/sh\n/],
    ['#launch-windows', 'Orvane Remote - Den.cmd', /^@echo off\r\n/],
  ];
  for (const [sel, file, start] of cases) {
    const download = page.waitForEvent('download', { timeout: 20000 });
    await page.click(sel, { noWaitAfter: true });
    const d = await download;
    assert.equal(d.suggestedFilename(), file);
    const body = readFileSync(await d.path(), 'utf8');
    assert.match(body, start, file);
    assert.ok(body.includes(`https://192.168.77.1:${host.port}/`), file);
  }
});

test('an invite made on the page; a guest waits and is let in with the gamepad offered, the next is offered the next pad and denied', async () => {
  await page.fill('#invite-note', evil('for'));
  await page.click('#invite-form button[type=submit]', { noWaitAfter: true });
  await waitFor('the link', async () => (await texts('#invite-links code')).length === 1);
  link = (await texts('#invite-links code'))[0];
  assert.match(link, new RegExp(`^https://192\\.168\\.77\\.1:${host.port}/#invite=[0-9a-f]{32}$`));
  await page.click('#invite-links button', { noWaitAfter: true });
  await settled('the copy button', () => text('#invite-links button'), 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  await settled('the valid invites', () => texts('#invite-list .name'), [evil('for')]);

  const first = await guestAsks(evil('Sam'));
  await waitFor('the join card', () => page.isVisible('#join-card'));
  assert.deepEqual(await texts('#join-list .name'), [evil('Sam') + 'not verified']);
  assert.match(await text('#join-list .item'), /from 192\.168\.77\.1/);
  assert.deepEqual(await texts('#join-list button'), ['View only', 'Keyboard + mouse', 'Gamepad 1', 'Deny']);
  await page.click('#join-list button:text-is("Gamepad 1")', { noWaitAfter: true });
  const s = await waitFor('the guest in', async () => (await host.state()).sessions[0]);
  assert.deepEqual([s.Device, s.Guest, s.KBM, s.Pad], [evil('Sam'), true, false, 1]);
  await waitFor('the bar of the guest', () => first.isVisible('#bar .bar-host'), 30000);
  await settled('the join card gone', () => page.isVisible('#join-card'), false);

  const second = await guestAsks('Lee');
  await settled('the buttons for the next guest', () => texts('#join-list button'), ['View only', 'Keyboard + mouse', 'Gamepad 2', 'Deny']);
  await page.click('#join-list button:text-is("Deny")', { noWaitAfter: true });
  await settled('the denial', () => second.textContent('#msg-text'), 'The host said no.', 20000);
  assert.equal((await host.state()).sessions.length, 1);
});

test('connected now: a focused pad selector outlives the refreshes, then sets the pad; Kick ends the session', async () => {
  await waitFor('the session and what it watches', async () => /monitor 1/.test(await text('#sessions-list')), 20000);
  assert.match(await text('#sessions-list .name'), /^Sam <img src=x onerror="window.__xss=1">guest$/);
  assert.match(await text('#sessions-list'), /192\.168\.77\.1/);
  assert.equal(await text('#subtitle'), 'Local-only mode · 1 connected');
  const id = (await host.state()).sessions[0].ID;

  const select = await page.$('#sessions-list select');
  assert.equal(await select.inputValue(), '1');
  await select.focus();
  // A change the list would be drawn again for, and refreshes that bring it.
  assert.equal((await admin('perm', { ID: id, KBM: true })).status, 200);
  await reads(3);
  assert.deepEqual(
    await select.evaluate((e) => [e.isConnected, document.activeElement === e]),
    [true, true],
    'the selector was not drawn again',
  );
  assert.equal(await page.isChecked('#sessions-list input[type=checkbox]'), false, 'the list waits for the focus to leave');
  await select.selectOption('3');
  await waitFor('pad 3 on the host', async () => (await host.state()).sessions[0].Pad === 3);
  await page.focus('#invite-note');
  await waitFor('the list drawn anew', () => page.isChecked('#sessions-list input[type=checkbox]'));
  assert.equal(await page.inputValue('#sessions-list select'), '3');

  await page.click('#sessions-list .item input[type=checkbox]', { noWaitAfter: true });
  await waitFor('keyboard taken away', async () => (await host.state()).sessions[0].KBM === false);

  await page.click('#sessions-list button:text-is("Kick")', { noWaitAfter: true });
  await waitFor('nobody left', async () => (await host.state()).sessions.length === 0);
  await waitFor('the guest told', async () => /ended on the host/.test(await guests[0].pages()[0].textContent('#msg-text')), 20000);
  await settled('the empty list', () => page.isVisible('#sessions-none'), true);
});

test('settings: the values before a refused one are saved, the host\'s message is shown', async () => {
  await page.selectOption('#settings-form [name=fps]', '60');
  await page.fill('#settings-form [name=port]', '80');
  await page.click('#settings-form button[type=submit]', { noWaitAfter: true });
  await settled('the message', () => text('#settings-status'), 'bad port');
  assert.equal(await page.$eval('#settings-status', (e) => e.classList.contains('error')), true);
  assert.deepEqual([host.config().fps, host.config().port], [60, host.port]);
  await reads(2);
  assert.equal(await page.inputValue('#settings-form [name=port]'), '80', 'what was typed stays to be mended');

  const cases = [
    [{ port: String(host.port), bitrate: '151' }, 'bandwidth must be 1-150 Mbit/s'],
    [{ bitrate: '25', udp_from: '64981' }, 'bad UDP range'],
    [{ udp_from: '30000' }, 'Saved.'],
  ];
  for (const [fields, want] of cases) {
    for (const [k, v] of Object.entries(fields)) await page.fill(`#settings-form [name=${k}]`, v);
    await page.click('#settings-form button[type=submit]', { noWaitAfter: true });
    await settled(JSON.stringify(fields), () => text('#settings-status'), want);
  }
  const c = host.config();
  assert.deepEqual([c.bitrate_kbps, c.udp_ports], [25000, [30000, 30049]]);
  await settled('the form showing the host again', () => page.inputValue('#settings-form [name=udp_from]'), '30000');
});

test('codec, mode, hosting off and on, the account and the name', async () => {
  await page.click('#codecs [data-codec=hevc]', { noWaitAfter: true });
  await settled('the codec note', () => text('#codec-status'), 'Saved. Restart the host to use it.');
  await settled('HEVC chosen', () => texts('#codecs .active'), ['HEVC']);
  assert.equal((await host.state()).codec, 'hevc');
  await page.click('#codecs [data-codec=h264]', { noWaitAfter: true });
  await waitFor('H.264 again', async () => (await host.state()).codec === 'h264');

  await page.click('#modes [data-mode=remote]', { noWaitAfter: true });
  await settled('remote', () => texts('#modes .active'), ['Remote']);
  assert.match(await text('#mode-note'), /^Remote: .*tunnel gateway \(192\.168\.2\.100\)/);
  assert.equal(await text('#subtitle'), 'Remote mode · nobody connected');
  await page.click('#modes [data-mode=local]', { noWaitAfter: true });
  await waitFor('local again', async () => (await host.state()).mode === 'local');

  await page.click('#pause', { noWaitAfter: true });
  await settled('hosting off', () => text('#subtitle'), 'Local-only mode · hosting is switched off');
  assert.equal((await host.state()).paused, true);
  await page.click('#resume', { noWaitAfter: true });
  await settled('hosting on', () => text('#subtitle'), 'Local-only mode · nobody connected');
  assert.equal(await page.isVisible('#pause'), true);

  // Whatever the host answers a sign-in, the page shows it; signing out likewise.
  const answer = await admin('signin', { Email: 'me@example.com' });
  await page.fill('#account-email', 'me@example.com');
  await page.click('#signin-form button[type=submit]', { noWaitAfter: true });
  const shown = answer.status === 200 ? 'Check your e-mail and confirm the sign-in there.' : answer.text.trim();
  await settled('the sign-in answer', () => text('#account-status'), shown);

  page.once('dialog', (d) => d.accept(evil('Den')));
  await page.click('#title', { noWaitAfter: true });
  await settled('the new name', () => text('#title'), evil('Den'));
  assert.equal((await host.state()).name, evil('Den'));
  assert.equal(await page.title(), evil('Den') + ' · Host controls · Orvane Remote');
  page.once('dialog', (d) => d.accept(' '.repeat(3)));
  await page.click('#title', { noWaitAfter: true });
  await reads(2);
  assert.equal(await text('#title'), evil('Den'), 'a blank name changes nothing');
});

test('support: a package is downloaded as support.json and revoked after a confirmation', async () => {
  await page.fill('#support-name', evil('Ann'));
  await page.click('#support-form button[type=submit]', { noWaitAfter: true });
  const download = page.waitForEvent('download', { timeout: 20000 }).catch(() => null);
  await waitFor('an answer', async () => (await text('#support-status')) !== '');
  if (await page.$eval('#support-status', (e) => e.classList.contains('error'))) {
    // A host without support packages: the page says what it answered.
    const answer = await admin('supportpkg', { Name: 'Gran' });
    assert.equal(answer.status, 404);
    assert.equal(await text('#support-status'), answer.text.trim());
    return;
  }
  const d = await download;
  assert.equal(d.suggestedFilename(), 'support.json');
  const file = readFileSync(await d.path(), 'utf8');
  const pkg = JSON.parse(file);
  assert.equal(file, JSON.stringify(pkg, null, 2));
  const s = await host.state();
  assert.deepEqual(
    [pkg.name, pkg.helper, pkg.hubs, pkg.fingerprint],
    [evil('Ann'), s.name, [`https://192.168.77.1:${host.port}`], s.fingerprint],
  );
  assert.match(pkg.token, /^[0-9a-f]{48}$/);
  await settled('the issued package', () => texts('#support-tokens .name'), [evil('Ann')]);
  page.once('dialog', (d2) => d2.dismiss());
  await page.click('#support-tokens button', { noWaitAfter: true });
  await reads(2);
  assert.equal((await host.state()).support_tokens.length, 1, 'dismissed: kept');
  page.once('dialog', (d2) => d2.accept());
  await page.click('#support-tokens button', { noWaitAfter: true });
  await waitFor('revoked', async () => (await host.state()).support_tokens.length === 0);
});

// The real state with every outside text replaced by a hostile one, four sessions holding the
// four pads, a pairing in progress counting down and a join waiting.
function crowded(s, left) {
  const now = new Date().toISOString();
  const later = new Date(Date.now() + 86400e3).toISOString();
  return {
    ...s,
    name: evil('Den'),
    pair_code: '012345',
    pair_name: evil('Phone'),
    pair_left: left,
    pair_failed: { count: 3, recent: [{ id: 'f1', name: evil('Guesser'), ip: evil('10.1.1.1'), tries: 5, why: evil('wrong'), time: now }] },
    joins: [{ id: 'j1', name: evil('Kim'), email: evil('kim@example.com'), ip: evil('192.168.77.9'), since: now }],
    sessions: [1, 2, 3, 4].map((p) => ({
      ID: 'se55ion' + p, Device: evil('Pad' + p), IP: evil('192.168.77.' + (10 + p)), Perm: 'pad ' + p,
      Email: evil(`p${p}@example.com`), Guest: true, KBM: false, Pad: p, Started: now, Monitors: [0],
    })),
    invites: [{ id: 'i1', note: evil('Note'), expires: later }],
    support_waiting: [{ id: 'c1', name: evil('Grandma'), since: now }],
    support_tokens: [{ id: 't1', name: evil('Grandpa'), created: now }],
    paired: [{ id: 'd1', name: evil('Laptop'), key: 'k', source: evil('pair'), added: now }],
    account_trusted: [{ id: 'd2', name: evil('Tablet'), key: 'k', source: 'account', added: now }],
    signed_in: true,
    account_email: evil('me@example.com'),
    lan: [evil('192.168.77.1')],
    gate_ips: [evil('192.168.2.100')],
    monitors: s.monitors.map((m) => ({ ...m, gpu: evil('Adapter') })),
    encoders: { h264: [evil('software')] },
  };
}

test('a crowded state: hostile texts everywhere stay text, no Gamepad button with all four pads held, the code keeps its zero', async () => {
  let left = 77;
  await page.route('**/api/admin/state', async (route) => {
    const r = await route.fetch();
    await route.fulfill({ response: r, json: crowded(await r.json(), left > 1 ? left-- : left) });
  });
  await page.route('**/api/admin/log', (route) => route.fulfill({ json: { lines: ['2026-01-01 10:00:00 ' + evil('guest')] } }));
  try {
    await waitFor('the crowded view', () => page.isVisible('#pair-card'));
    assert.equal(await text('#pair-code'), '012 345');
    const before = Number((await text('#pair-left')).split(' ')[0]);
    await waitFor('the seconds counting down', async () => Number((await text('#pair-left')).split(' ')[0]) < before);
    assert.match(await text('#pair-left'), /^\d+ seconds left$/);
    await settled('the join buttons', () => texts('#join-list button'), ['View only', 'Keyboard + mouse', 'Deny']);
    await page.click('#log-box summary', { noWaitAfter: true });
    await waitFor('the log', async () => (await text('#log')).includes(evil('guest')));

    const shown = await visibleText();
    const places = [
      'Den', 'Phone', 'Guesser', '10.1.1.1', 'wrong', 'Kim', 'kim@example.com', 'from 192.168.77.9', 'Pad1', 'Pad4',
      '192.168.77.14', 'p2@example.com', 'Note', 'Grandma', 'Grandpa', 'Laptop', 'pair', 'Tablet', 'me@example.com',
      'https://192.168.77.1', '(192.168.2.100', 'Adapter', 'software', 'guest',
    ];
    for (const word of places) assert.ok(shown.includes(evil(word)), `shown as text: ${evil(word)}`);
    assert.equal(await page.title(), evil('Den') + ' · Host controls · Orvane Remote');
    await noMarkupFrom(page);

    // A pad the host refuses (it knows no such session) is alerted, and the selector shows
    // the host's pad again.
    const alerted = new Promise((res) => page.once('dialog', (d) => (res(d.message()), d.accept())));
    await page.selectOption('#sessions-list .item:first-child select', '0');
    assert.equal(await alerted, 'no such session');
    await settled('the pad back', () => page.inputValue('#sessions-list .item:first-child select'), '1');

    // The actions still reach the host with the ids of what they name.
    const cases = [
      ['#paired-list button', 'forget', { ID: 'd1' }],
      ['#pair-cancel', 'cancelpair', {}],
    ];
    for (const [sel, action, want] of cases) {
      page.once('dialog', (d) => d.accept());
      const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/admin/' + action));
      await page.click(sel, { noWaitAfter: true });
      const r = await sent;
      assert.deepEqual([r.headers()['x-orvane'], r.postDataJSON()], ['1', want], action);
      assert.equal((await r.response()).status(), 200, action);
    }

    await page.emulateMedia({ colorScheme: 'light' });
    await fullShot('host-controls-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await fullShot('host-controls-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // The host stops answering: the subtitle says so and the last view stays.
    await page.unroute('**/api/admin/state');
    await page.route('**/api/admin/state', (route) => route.abort());
    await settled('the subtitle', () => text('#subtitle'), 'Host not running');
    assert.equal(await text('#title'), evil('Den'));
    assert.equal(await text('#pair-code'), '012 345');
  } finally {
    await page.unroute('**/api/admin/state');
    await page.unroute('**/api/admin/log');
  }
  await settled('the host back', () => text('#subtitle'), 'Local-only mode · nobody connected');
  await noMarkupFrom(page);
  for (const g of guests) await g.close();
  assert.deepEqual(page.errors, []);
});
