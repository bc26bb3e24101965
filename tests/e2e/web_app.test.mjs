// The application window's page (ui/) in headless Chromium against the real programs, with one
// fixture for every case: the viewer application (build/orvane-remote with no mode, its local
// API on 127.0.0.1), the real host as the host on this PC (its data folder given to the
// application through ORVANE_REMOTE_HOSTDIR), a second real host in another network namespace
// across a veth pair as a computer found on the network, and orvane-account for sign-in (the
// mailed link, which goes to its output, followed in the browser). Hostile names are put in
// every place a person or another device chooses; at the end the real state is rewritten on its
// way to the page with a hostile text in every field, and nothing of it may become markup.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { HOST_BIN, hostCall, inPrivateNetwork, startHost } from './web_host.mjs';
import { CHROME_UA, TOP, freePort, launchChromium, startProcess, tempDir, waitFor } from './web_lib.mjs';

const ACCOUNT_BIN = process.env.ORVANE_ACCOUNT_BIN || join(TOP, 'build', 'orvane-account');
const NS = `orvapp${process.pid}`;
const EVIL = '<img src=x onerror="window.__xss=1">';
const evil = (word) => word + ' ' + EVIL;
const ip = (...a) => execFileSync('/usr/sbin/ip', a, { stdio: 'pipe' });
const SHOTS = process.env.ORVANE_SHOTS;

let tmp;
let host; // the host on this PC
let other; // the host in the other namespace
let otherInfo; // its host-info.json
let account; // orvane-account
let accountURL;
let app; // the application
let browser;
let ctx;
let page; // the window
let extra = []; // guests' and other browser contexts
let stateReads = 0;

// This namespace's LAN: 192.168.77.1 here, 192.168.77.2 in the other computer's namespace.
function lan() {
  ip('netns', 'add', NS);
  ip('link', 'add', 'orv-app0', 'type', 'veth', 'peer', 'name', 'orv-app1');
  ip('link', 'set', 'orv-app0', 'addrgenmode', 'none');
  ip('link', 'set', 'orv-app1', 'addrgenmode', 'none');
  ip('link', 'set', 'orv-app1', 'netns', NS);
  ip('addr', 'add', '192.168.77.1/24', 'broadcast', '192.168.77.255', 'dev', 'orv-app0');
  ip('link', 'set', 'orv-app0', 'up');
  ip('-n', NS, 'link', 'set', 'lo', 'up');
  ip('-n', NS, 'addr', 'add', '192.168.77.2/24', 'broadcast', '192.168.77.255', 'dev', 'orv-app1');
  ip('-n', NS, 'link', 'set', 'orv-app1', 'up');
}

// The other computer: the host program in the other namespace on the same display, paused.
async function startOther(screen) {
  const data = join(tmp.dir, 'other');
  mkdirSync(data, { recursive: true });
  const port = await freePort();
  const udp = 20000 + Math.floor(Math.random() * 12000);
  writeFileSync(join(data, 'host.json'), JSON.stringify({ name: evil('Bo'), port, udp_ports: [udp, udp + 9], paused: true }));
  const p = startProcess('/usr/sbin/ip', ['netns', 'exec', NS, HOST_BIN, 'host', '--data', data, '--input=fake'], {
    env: { ...screen.env, XDG_CONFIG_HOME: join(data, 'xdg') },
  });
  const info = await waitFor('the other host\'s host-info.json', () => {
    if (p.exited) throw new Error('other host ended: ' + p.output);
    try {
      return JSON.parse(readFileSync(join(data, 'public', 'host-info.json'), 'utf8'));
    } catch {
      return null;
    }
  }, 30000);
  return { p, info };
}

// The application's settings before its first start: a hostile device name and three
// computers remembered from before, one of them the other host under an older certificate.
function appSettings(configHome) {
  const dir = join(configHome, 'OrvaneRemote', 'app');
  mkdirSync(dir, { recursive: true });
  const ago = (days) => new Date(Date.now() - days * 86400e3).toISOString();
  const known = (id, name, more) => ({ id, name, fingerprint: id.padEnd(64, '0'), addr: '192.168.77.9', port: 8443, last_seen: ago(3), ...more });
  writeFileSync(
    join(dir, 'app.json'),
    JSON.stringify({
      device_name: evil('Desk'),
      known: {
        [otherInfo.id]: known(otherInfo.id, 'Bo before', { fingerprint: 'a'.repeat(64), addr: '192.168.77.2', port: otherInfo.port, mons: 1 }),
        attic00000001: known('attic00000001', evil('Attic'), { mac: '02:00:00:00:00:01', mons: 2 }),
        oldlaptop0001: known('oldlaptop0001', evil('Old'), { last_seen: ago(40) }),
      },
    }),
  );
}

before(async () => {
  if (!inPrivateNetwork()) throw new Error('run through tests/support/private-net (CTest does)');
  lan();
  tmp = tempDir('orvane-app-');
  host = await startHost({ sound: false, settings: { name: 'Den', fps: 30, encoder: 'software' } });
  ({ p: other, info: otherInfo } = await startOther(host.screen));

  const accountPort = await freePort();
  accountURL = `http://127.0.0.1:${accountPort}`;
  account = startProcess(ACCOUNT_BIN, ['--listen', `127.0.0.1:${accountPort}`, '--data', join(tmp.dir, 'account')]);
  await waitFor('the sign-in service', () => {
    if (account.exited) throw new Error('orvane-account ended: ' + account.output);
    return account.output.includes('orvane-account: serving');
  });

  // The desktop's browser is a stand-in that keeps the start address.
  const bin = join(tmp.dir, 'bin');
  mkdirSync(bin);
  const startFile = join(tmp.dir, 'start-address');
  // Chromium's application window where there is one, else the desktop's browser: both keep it.
  for (const name of ['chromium', 'xdg-open']) {
    writeFileSync(join(bin, name), `#!/bin/sh\nprintf '%s' "\${1#--app=}" > ${startFile}\n`);
    chmodSync(join(bin, name), 0o755);
  }
  const config = join(tmp.dir, 'config');
  appSettings(config);
  app = startProcess(HOST_BIN, ['--account', accountURL], {
    env: { XDG_CONFIG_HOME: config, HOME: tmp.dir, ORVANE_REMOTE_HOSTDIR: host.data, PATH: `${bin}:${process.env.PATH}` },
  });
  const start = await waitFor('the start address', () => {
    if (app.exited) throw new Error('application ended: ' + app.output);
    try {
      return readFileSync(startFile, 'utf8');
    } catch {
      return '';
    }
  });
  assert.match(start, /^http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]{48}$/);
  app.json = () => JSON.parse(readFileSync(join(config, 'OrvaneRemote', 'app', 'app.json'), 'utf8'));

  browser = await launchChromium();
  ctx = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 1200, height: 820 }, colorScheme: 'dark' });
  page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('request', (r) => new URL(r.url()).pathname === '/api/state' && stateReads++);
  await page.goto(start);
});

after(async () => {
  if (process.env.ORVANE_DEBUG) console.log(app?.output, account?.output, host?.log(), other?.output);
  await browser?.close();
  await app?.kill('SIGINT');
  await other?.kill('SIGINT');
  await account?.kill('SIGINT');
  await host?.stop();
  tmp?.remove();
  try {
    ip('netns', 'del', NS);
  } catch {
    // already gone
  }
});

const admin = (action, body) => hostCall(host.port, '/api/admin/' + action, { method: 'POST', body });
const text = (sel) => page.textContent(sel);
const texts = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
// Waits for fn() to give want; a timeout names the last value seen.
async function settled(what, fn, want, ms = 20000) {
  let last;
  try {
    await waitFor(`${what} to be ${JSON.stringify(want)}`, async () => JSON.stringify((last = await fn())) === JSON.stringify(want), ms);
  } catch (e) {
    throw new Error(`${e.message}; last ${JSON.stringify(last)}`);
  }
}
const reads = (n) => {
  const until = stateReads + n;
  return waitFor(`${n} state reads`, () => stateReads >= until, 20000);
};
const toastSays = (want) => settled('the toast', async () => ((await page.isVisible('#toast')) ? text('#toast') : null), want);
const modalShown = () => page.isVisible('#modal .modal-card');
// A card of the computers page by the name on it.
const card = (name) => page.locator('#cards .computer', { has: page.locator('.card-name', { hasText: name }) });
const cardButtons = (name) => card(name).locator('button').evaluateAll((bs) => bs.map((b) => [b.textContent.trim(), b.disabled]));

async function noMarkupFrom() {
  const injected = await page.evaluate(() => ({ img: document.querySelectorAll('img').length, xss: window.__xss === 1 }));
  assert.deepEqual(injected, { img: 0, xss: false });
  assert.deepEqual(page.errors, []);
}

// The window as it is, in the dark and the light colours.
async function shoot(name) {
  if (!SHOTS) return;
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: `${SHOTS}/${name}-${scheme}.png`, animations: 'disabled' });
  }
  await page.emulateMedia({ colorScheme: 'dark' });
}

// The newest sign-in link orvane-account wrote for this address, followed and allowed.
async function followLink(email, n) {
  const links = () => [...account.output.matchAll(/sign-in link for ([^:]+): (\S+)/g)].filter((m) => m[1] === email).map((m) => m[2]);
  await waitFor(`sign-in link ${n} for ${email}`, () => links().length >= n);
  const mail = await ctx.newPage();
  await mail.goto(links()[n - 1]);
  await mail.click('button[value=allow]');
  await mail.waitForSelector('text=is signed in');
  await mail.close();
}

test('the cover: home network only, then this PC and the computers of the network with their actions', async () => {
  assert.equal(await page.title(), 'Orvane Remote');
  await waitFor('the sign-in cover', () => page.isVisible('#signin-form'));
  await page.fill('#signin-email', '  nobody ');
  await page.press('#signin-email', 'Enter');
  await settled('the error line', () => text('#signin-error'), 'Type your email address.');
  await shoot('signin');

  await page.click('text=Use on my home network only');
  await toastSays('Home network only: on');
  await settled('the cover', () => page.isVisible('#cover'), false);
  assert.equal(app.json().local_only, true);
  assert.deepEqual(
    [await text('#version'), await text('#me-name'), await text('#me-account'), await text('#hint')],
    ['v1.0.0', evil('Desk'), 'Home network only', 'Computers on this network. Sign in (Settings → Account) to reach them from anywhere.'],
  );
  await settled('the hosting box', () => page.$eval('#hosting', (e) => e.innerText.replace(/\s+/g, ' ').trim()), 'Hosting as Den Nobody connected');

  // The other host answers under a new certificate: a warning and only Remove; its old pin is an
  // offline entry of its own. This PC comes last.
  await settled('the cards', () => texts('#cards .card-name'), [evil('Bo'), evil('Attic'), 'Bo before', evil('Old'), 'Den']);
  const cases = [
    [evil('Bo'), 'On this network · 1 monitor', [['Remove', false]]],
    ['Bo before', 'Offline · seen 3 days ago · 1 monitor', [['Offline', true], ['✕', false]]],
    [evil('Attic'), 'Offline · seen 3 days ago · 2 monitors', [['Wake up', false], ['✕', false]]],
    [evil('Old'), 'Offline · seen 40 days ago', [['Offline', true], ['✕', false]]],
    ['Den', 'This PC · 1 monitor', [['Host settings', false]]],
  ];
  for (const [name, where, buttons] of cases) {
    assert.equal(await card(name).locator('.where').textContent(), where, name);
    assert.deepEqual(await cardButtons(name), buttons, name);
  }
  assert.match(await card(evil('Bo')).locator('.warning').textContent(), /^This computer's certificate changed since the first time\./);
  assert.equal(await card('Den').locator('.pill').textContent(), 'This PC');
  await shoot('computers-warning');

  await card(evil('Attic')).locator('button:text-is("Wake up")').click();
  await toastSays(`Wake-up sent to ${evil('Attic')}. It shows up here when it's on.`);
  await card(evil('Old')).locator('button[title=Remove]').click();
  // Removing the warned computer drops the old pin; the next sighting pins the new certificate.
  await card(evil('Bo')).locator('button:text-is("Remove")').click();
  await settled('the cards', () => texts('#cards .card-name'), [evil('Bo'), evil('Attic'), 'Den'], 30000);
  assert.deepEqual(await cardButtons(evil('Bo')), [['Hosting is off there', true]]);
  assert.equal(await card(evil('Bo')).locator('.dot').getAttribute('class'), 'dot paused');
  await waitFor('the new certificate pinned', () => app.json().known[otherInfo.id]?.fingerprint === otherInfo.fingerprint);
  assert.equal(app.json().known.oldlaptop0001, undefined);
  await shoot('computers');

  await card('Den').locator('button:text-is("Host settings")').click();
  await settled('the host tab', () => texts('#tabs .tab.active'), ['Host']);
  await noMarkupFrom();
});

// A guest's browser at an invite link of the host on this PC, asking to join.
async function guestAsks(name) {
  const made = await admin('invite', { Note: 'for ' + name });
  assert.equal(made.status, 200, made.text);
  const g = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 800, height: 600 } });
  extra.push(g);
  await g.addInitScript((n) => localStorage.setItem('ov.name', JSON.stringify(n)), name);
  const p = await g.newPage();
  await p.goto(made.json.links[0]);
  await waitFor('the invitation', async () => (await p.textContent('#connect')) === 'Join');
  await p.click('#connect', { noWaitAfter: true });
  return p;
}

test('someone asks to join this PC: allowed from the pop-up; one answered elsewhere closes its pop-up; a pairing code', async () => {
  await guestAsks(evil('Sam'));
  await waitFor('the join pop-up', modalShown, 30000);
  const join = (await (await host.state()).joins)[0];
  assert.equal(await text('#modal .modal-title'), evil('Sam') + ' wants to connect');
  assert.equal(await text('#modal .join-line'), 'Not signed in: name not verified · from 192.168.77.1');
  const boxes = await page.$$eval('#modal .perms label', (ls) =>
    ls.map((l) => [l.textContent.trim(), l.querySelector('input').checked, l.querySelector('input').disabled]),
  );
  assert.deepEqual(boxes, [
    ['See the screen', true, true],
    ['Keyboard + mouse', false, false],
    ['Gamepad', true, false],
    ['Sound', true, false],
    ['Clipboard', false, false],
  ]);
  assert.deepEqual(await texts('#modal .modal-buttons button'), ['Deny', 'Allow']);
  // A request waits for an answer: Escape leaves it.
  await page.keyboard.press('Escape');
  await reads(1);
  assert.equal(await modalShown(), true);
  await shoot('join');
  await page.check('#modal input[name=kbm]');
  await page.uncheck('#modal input[name=pad]');
  await page.click('#modal button:text-is("Allow")');
  const s = await waitFor('the guest in', async () => (await host.state()).sessions[0]);
  assert.deepEqual([s.Device, s.Guest, s.KBM, s.Pad], [evil('Sam'), true, true, 0]);
  assert.equal(join.name, evil('Sam'));
  await settled('the hosting box', () => page.$eval('#hosting .small', (e) => e.textContent), '1 connected');
  await page.click('#nav [data-page=friends]');
  await settled('the people connected', () => texts('#friends-body .card:first-child .row-main'), [evil('Sam') + ' Guest']);
  await shoot('friends');
  // An invite made on the page, then taken back.
  const before = (await host.state()).invites.length;
  await page.fill('#invite-note', evil('Kim'));
  await page.click('#invite-form button[type=submit]');
  await waitFor('the link', () => page.isVisible('#friends-body .link-box'));
  assert.match(await page.inputValue('#friends-body .link-box'), new RegExp(`^https://192\\.168\\.77\\.1:${host.port}/#invite=[0-9a-f]{32}$`));
  const invites = await waitFor('the new invite', async () => {
    const list = (await host.state()).invites;
    return list.length === before + 1 && list;
  });
  assert.equal(invites.at(-1).note, evil('Kim'));
  await settled('the invites listed', async () => (await texts('#friends-body .card:last-child .row-main')).includes(evil('Kim')), true);
  const row = page.locator('#friends-body .card:last-child .row', { hasText: 'Kim' });
  await row.locator('button:text-is("Remove")').click();
  await waitFor('the invite taken back', async () => !(await host.state()).invites.some((i) => i.note === evil('Kim')));

  await guestAsks('Lee');
  await waitFor('the second pop-up', async () => (await modalShown()) && (await text('#modal .modal-title')) === 'Lee wants to connect', 30000);
  const lee = (await host.state()).joins[0];
  assert.equal((await admin('deny', { ID: lee.id })).status, 200);
  await settled('the pop-up of the request answered elsewhere', modalShown, false);

  // A device that is not trusted yet asks to pair.
  const d = await browser.newContext({ userAgent: CHROME_UA, viewport: { width: 800, height: 600 }, ignoreHTTPSErrors: true });
  extra.push(d);
  await d.addInitScript((n) => localStorage.setItem('ov.name', JSON.stringify(n)), evil('Phone'));
  const phone = await d.newPage();
  await phone.goto(host.origin + '/');
  await phone.click('#connect', { noWaitAfter: true });
  const code = await waitFor('a pairing code', async () => (await host.state()).pair_code, 30000);
  await waitFor('the pairing pop-up', async () => (await modalShown()) && (await text('#modal .modal-title')) === 'Pair a new device', 20000);
  assert.match(code, /^\d{6}$/);
  assert.equal(await text('#modal .pair-code'), code.slice(0, 3) + ' ' + code.slice(3));
  assert.equal(await text('#modal .modal-body p'), `${evil('Phone')} asks to pair with this PC. Type this code there:`);
  await shoot('pair');
  await page.click('#modal button:text-is("Cancel")');
  await waitFor('the pairing cancelled', async () => (await host.state()).pair_code === '');
  await settled('the pop-up', modalShown, false);

  assert.equal((await admin('endall')).status, 200);
  for (const c of extra) await c.close();
  extra = [];
  await settled('nobody connected', async () => (await host.state()).sessions.length, 0);
  await noMarkupFrom();
});

test('settings: a focused field outlives the refreshes; a codec for after the restart; preferences and every tab', async () => {
  await page.click('#nav [data-page=settings]');
  await page.click('#tabs [data-tab=host]');
  const name = page.locator('#tab-body input[data-host=name]');
  await settled('the name field', () => name.inputValue(), 'Den');
  await name.focus();
  await name.evaluate((e) => (e.dataset.mark = 'kept'));
  assert.equal((await admin('rename', { Name: 'Den two' })).status, 200);
  await settled('the sidebar with the new name', () => page.$eval('#hosting .host-name', (e) => e.textContent), 'Den two');
  await reads(2);
  assert.deepEqual(
    await name.evaluate((e) => [e.dataset.mark, e.value, document.activeElement === e]),
    ['kept', 'Den', true],
    'the field being edited was not drawn again',
  );
  await name.fill(evil('Den'));
  await name.press('Enter');
  await toastSays('Saved');
  await waitFor('the new name on the host', async () => (await host.state()).name === evil('Den'));
  await settled('the hosting box', () => page.$eval('#hosting .host-name', (e) => e.textContent), evil('Den'));

  // The host was not started by the service: a codec waits for the next start, unasked.
  assert.equal((await host.state()).can_restart, false);
  await page.selectOption('#tab-body select[data-host=codec]', 'hevc');
  await toastSays('Saved. It is used after the next restart of Orvane Remote.');
  assert.equal(await modalShown(), false);
  assert.equal((await host.state()).codec, 'hevc');
  await page.selectOption('#tab-body select[data-host=fps]', '60');
  await toastSays('Saved');
  assert.equal((await host.state()).fps, 60);

  await page.click('#tab-body [data-act=hosting]');
  await waitFor('hosting off', async () => (await host.state()).paused);
  await settled('the hosting box', () => page.$eval('#hosting', (e) => e.innerText.replace(/\s+/g, ' ').trim()), 'Hosting off Turn on');
  await shoot('hosting-off');
  await page.click('#hosting button:text-is("Turn on")');
  await waitFor('hosting on', async () => !(await host.state()).paused);
  await settled('the newest log line', async () => (await texts('#log-box .log-row span:last-child'))[0], 'hosting on');
  assert.match((await texts('#log-box .log-time'))[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await shoot('settings-host');

  await page.click('#tabs [data-tab=client]');
  await page.click('#tab-body [data-client=overlay]');
  await toastSays('Saved');
  await page.selectOption('#tab-body select[data-client=vsync]', 'true');
  await waitFor('the preferences saved whole', () => app.json().client.vsync === true && app.json().client.overlay === true);
  assert.equal(app.json().client.start_full, true, 'the rest kept');
  await shoot('settings-client');

  await page.click('#tabs [data-tab=network]');
  assert.equal(await page.inputValue('#tab-body input[data-host=port]'), String(host.port));
  // The host's own refusal, as it words it.
  await page.fill('#tab-body input[data-host=port]', '80');
  await page.press('#tab-body input[data-host=port]', 'Enter');
  await toastSays('bad port');
  assert.equal((await host.state()).port, host.port);
  assert.match(await text('#tab-body'), new RegExp(`https://192\\.168\\.77\\.1:${host.port} as a fallback`));
  await shoot('settings-network');
  for (const [tab, want] of [
    ['audio', /Share this PC's sound.*Volume.*100 %.*Start muted/s],
    ['pads', /Send my controllers.*None connected.*(Ready \(4 slots\)|Driver not installed)/s],
    ['about', new RegExp(`Your own remote desktop: WebRTC with hardware encoding, end-to-end encrypted\\..*Device id: ${(await page.evaluate(() => fetch('/api/state').then((r) => r.json()))).device_id}.*Ctrl\\+Alt\\+Shift\\+Q on a host ends every session`, 's')],
  ]) {
    await page.click(`#tabs [data-tab=${tab}]`);
    await settled(`the ${tab} tab`, async () => want.test(await page.$eval('#tab-body', (e) => e.innerText)), true);
    await shoot('settings-' + tab);
  }
  await noMarkupFrom();
});

test('sign in through orvane-account: the wait, another address, the link followed, this PC added, the devices', async () => {
  await page.click('#tabs [data-tab=network]');
  await page.click('#tab-body [data-act=localonly-toggle]');
  await toastSays('Home network only: off');
  await waitFor('the sign-in cover', () => page.isVisible('#signin-form'));

  await page.fill('#signin-email', 'first@example.com');
  await page.click('#signin-go');
  await settled('the wait', () => page.$eval('#cover', (e) => e.innerText.replace(/\s+/g, ' ').trim()),
    'Check your email We sent a sign-in link to first@example.com. This window continues by itself. Use another email');
  await shoot('signin-wait');
  await page.click('text=Use another email');
  await waitFor('the form again', () => page.isVisible('#signin-form'));
  await page.fill('#signin-email', 'ann@example.com');
  await page.click('#signin-go');
  await waitFor('the wait', () => page.isVisible('#signin-wait-email'));
  await followLink('ann@example.com', 1);
  await settled('the cover', () => page.isVisible('#cover'), false, 30000);
  assert.equal(await text('#me-account'), 'ann@example.com');
  await page.click('#nav [data-page=computers]');
  assert.equal(await text('#hint'), 'Your computers and the ones on this network. Click Connect.');
  await waitFor('this PC in the account', async () => (await host.state()).account_email === 'ann@example.com', 30000);

  await page.click('#nav [data-page=settings]');
  await page.click('#tabs [data-tab=account]');
  await settled('the devices of the account', async () => (await texts('#devices-box .row-main')).sort(), [evil('Den'), evil('Desk') + ' this device'].sort());
  const rows = await page.$$eval('#devices-box .row', (rs) => rs.map((r) => [r.querySelector('.row-main').textContent, r.querySelector('.mut').textContent.split(' · ')[0], !!r.querySelector('button')]));
  assert.deepEqual(rows.sort(), [[evil('Den'), 'Computer', true], [evil('Desk') + ' this device', 'App', false]].sort());
  await shoot('settings-account');
  await noMarkupFrom();
});

test('the host on this PC signed in elsewhere moves to this account only when the window is told so', async () => {
  await page.click('#tab-body [data-act=signout-ask]');
  await waitFor('the question', async () => (await modalShown()) && (await text('#modal .modal-text')) === 'Sign out on this device?');
  await page.click('#modal button:text-is("Sign out")');
  await waitFor('the sign-in cover', () => page.isVisible('#signin-form'));
  assert.equal(app.json().token ?? '', '');

  await page.fill('#signin-email', 'bob@example.com');
  await page.click('#signin-go');
  await followLink('bob@example.com', 1);
  await waitFor('the question', async () => (await modalShown()) && /Move it/.test(await text('#modal')), 30000);
  assert.equal(await text('#modal .modal-text'), "This PC's host is signed in as ann@example.com. Move it to bob@example.com?");
  assert.equal((await host.state()).account_email, 'ann@example.com', 'not moved before the answer');
  await shoot('move-host');
  await page.click('#modal button:text-is("Move it")');
  await waitFor('this PC in the new account', async () => (await host.state()).account_email === 'bob@example.com', 30000);
  await settled('the question gone', modalShown, false);
  // The open account tab reads the devices of the new account.
  await settled('the devices of the new account', async () => (await texts('#devices-box .row-main')).sort(), [evil('Den'), evil('Desk') + ' this device'].sort(), 30000);
  await noMarkupFrom();
});

// The real state with a hostile text in every field that comes from outside, and every kind of
// computer card.
function crowded(s) {
  const now = new Date().toISOString();
  const c = (o) => ({ id: 'x', name: '', online: false, where: 'offline', this: false, paused: false, mons: 1, mode: 'local', can_wake: false, mine: false, warning: '', fingerprint: '', last_seen: now, ...o });
  const info = s.local.info;
  return {
    ...s,
    device_name: evil('Desk'),
    email: evil('me@example.com'),
    account_error: evil('refused'),
    host_move: null,
    computers: [
      c({ id: evil('i1'), name: evil('Online'), online: true, where: 'lan', mine: true }),
      c({ id: 'i2', name: evil('Relay'), online: true, where: 'internet', mine: true }),
      c({ id: 'i3', name: evil('Warned'), online: true, where: 'lan', warning: evil('warning') }),
      c({ id: 'i4', name: evil('Asleep'), can_wake: true, mine: true }),
      c({ id: 'acct:i5', name: evil('Gone'), mine: true, last_seen: '0001-01-01T00:00:00Z' }),
      c({ id: 'i6', name: evil('Here'), this: true, online: true, where: 'lan' }),
    ],
    local: {
      running: true,
      info: {
        ...info,
        name: evil('Den'),
        running_codec: evil('video/H264'),
        joins: [{ id: evil('j1'), name: evil('Kim'), email: evil('kim@example.com'), ip: evil('192.168.77.9'), since: now }],
        sessions: [{ ID: 's1', Device: evil('Pad'), IP: evil('192.168.77.12'), Perm: evil('pad'), Email: evil('p@example.com'), Guest: true, KBM: false, Pad: 1, Started: now, Monitors: [0] }],
        invites: [{ id: 'i1', note: evil('Note'), expires: now }],
        paired: [{ id: 'd1', name: evil('Laptop'), key: 'k', source: 'pair', added: now }],
        account_trusted: [{ id: 'd2', name: evil('Tablet'), key: 'k', source: 'account', added: now }],
        lan: [evil('192.168.77.1')],
        monitors: info.monitors.map((m) => ({ ...m, name: evil('Mon') })),
        encoders: { h264: [evil('software')] },
      },
    },
  };
}

test('a crowded state: hostile texts in every place stay text; the join pop-up; an expired sign-in', async () => {
  const me = { email: evil('me@example.com'), devices: [{ ID: evil('d'), Name: evil('Tab'), Kind: evil('app'), This: false, LastSeen: '', IPs: [evil('10.0.0.1')] }] };
  await page.route('**/api/acct/me', (route) => route.fulfill({ json: me }));
  await page.route('**/api/local/log', (route) => route.fulfill({ json: { lines: ['2026/05/01 10:00:00 ' + evil('guest')] } }));
  let signedOut = false;
  let joinsOn = true;
  let canRestart = false;
  let noHost = false;
  let broken = false;
  await page.route('**/api/state', async (route) => {
    if (broken) return route.abort('connectionreset');
    const r = await route.fetch();
    const s = crowded(await r.json());
    if (!joinsOn) s.local.info.joins = [];
    s.local.info.can_restart = canRestart;
    if (noHost) s.local = { running: false };
    if (signedOut) Object.assign(s, { signed_in: false, local_only: false, signin: { email: evil('e'), status: 'error', error: 'The sign-in mail expired. Try again.' } });
    await route.fulfill({ response: r, json: s });
  });
  try {
    await waitFor('the crowded join pop-up', async () => (await modalShown()) && (await text('#modal .modal-title')) === evil('Kim') + ' wants to connect', 20000);
    assert.equal(await text('#modal .join-line'), `${evil('kim@example.com')} (email checked) · from ${evil('192.168.77.9')}`);
    await shoot('crowded-join');
    // The request waits while it is in the state; gone from it, its pop-up closes.
    await reads(2);
    assert.equal(await modalShown(), true);
    joinsOn = false;
    await settled('the pop-up', modalShown, false);

    await page.click('#nav [data-page=computers]');
    await settled('the cards', () => texts('#cards .card-name'), ['Online', 'Relay', 'Warned', 'Asleep', 'Gone', 'Here'].map(evil));
    const cases = [
      ['Online', [['Connect', false]]],
      ['Relay', [['Connect', false]]],
      ['Warned', [['Remove', false]]],
      ['Asleep', [['Wake up', false], ['✕', false]]],
      ['Gone', [['Offline', true]]], // the account's, not wakeable: nothing to remove here
      ['Here', [['Host settings', false]]],
    ];
    for (const [name, buttons] of cases) assert.deepEqual(await cardButtons(evil(name)), buttons, name);
    assert.equal(await card(evil('Gone')).locator('.where').textContent(), 'Offline · seen never · 1 monitor');
    assert.equal(await card(evil('Warned')).locator('.warning').textContent(), evil('warning'));
    assert.equal(await text('#me-account'), evil('me@example.com'));
    await shoot('crowded-computers');
    // Connect hands the card to the viewer; the application knows no such computer, and the
    // window takes over again when the viewer has ended.
    await card(evil('Online')).locator('button:text-is("Connect")').click();
    await waitFor('the viewer\'s end', async () => (await modalShown()) && (await text('#modal h3')) === 'Not connected', 30000);
    assert.ok((await text('#modal p')).length > 0);
    await shoot('connect-failed');
    await page.click('#modal button:text-is("OK")');
    assert.equal(await page.evaluate(() => document.getElementById('stream').hidden), true);
    await reads(2);
    // Refreshes that fail change nothing: the last state stays on the page.
    const shown = await page.$eval('#main', (e) => e.innerHTML);
    broken = true;
    await reads(2);
    assert.equal(await page.$eval('#main', (e) => e.innerHTML), shown);
    broken = false;

    await page.click('#nav [data-page=friends]');
    await settled('the friends page', () => texts('#friends-body .row-main'), [evil('Pad') + ' Guest', evil('Note')]);
    await page.click('#nav [data-page=settings]');
    for (const tab of ['host', 'client', 'network', 'audio', 'pads', 'account', 'about']) {
      await page.click(`#tabs [data-tab=${tab}]`);
      await settled('the tab', () => texts('#tabs .tab.active'), [tab === 'pads' ? 'Gamepads' : tab[0].toUpperCase() + tab.slice(1)]);
      await noMarkupFrom();
    }
    await page.click('#tabs [data-tab=host]');
    await settled('the trusted devices', () => texts('#tab-body .rows .row-main'), [evil('Laptop'), evil('Tablet')]);
    await settled('the log', () => texts('#log-box .log-row span:last-child'), [evil('guest')]);
    assert.match(await page.$eval('#tab-body select[data-host=start_monitor]', (e) => e.innerText), /Monitor 1 · 1280 × 720/);
    // A host that can restart itself offers it for a new codec; this one is not run by the
    // service after all and says so.
    canRestart = true;
    await reads(2);
    await page.selectOption('#tab-body select[data-host=codec]', 'h264');
    await waitFor('the question', async () => (await modalShown()) && (await text('#modal .modal-text')) === 'Restart hosting now to use this? People connected right now are disconnected.');
    await shoot('restart-ask');
    await page.click('#modal button:text-is("Restart now")');
    await toastSays('restart Orvane Remote by hand (not running as a service)');
    assert.equal((await host.state()).codec, 'h264');

    await page.click('#tabs [data-tab=account]');
    await settled('the devices', () => texts('#devices-box .row-main'), [evil('Tab')]);
    assert.equal(await text('#tab-body .error-line'), evil('refused'));
    await page.click('#tabs [data-tab=about]');
    assert.ok((await text('#tab-body')).includes(`Host on this PC: ${evil('Den')} · ${evil('video/H264')}`));

    noHost = true;
    await page.click('#tabs [data-tab=host]');
    await settled('the host tab without a host', () => text('#tab-body h2'), 'Hosting is not running on this PC');
    await settled('the hosting box', () => page.$eval('#hosting', (e) => e.innerText.replace(/\s+/g, ' ').trim()), "Not hosting This PC can't be reached.");
    await shoot('no-host');

    signedOut = true;
    await settled('the expired sign-in on the cover', async () => (await page.isVisible('#signin-error')) && text('#signin-error'), 'The sign-in mail expired. Try again.');
    await shoot('signin-expired');
    await noMarkupFrom();
  } finally {
    await page.unrouteAll({ behavior: 'wait' });
  }
});
