// A guest as a friend meets it: an invite link made through the admin API opens the browser
// page of the real host (build/orvane-remote with fake input), the guest waits, is approved
// view-only and cannot make the host type or click, is then given keyboard and mouse and pad 2
// by `perm` and types, and loses the keyboard again. The admin API refuses another local user.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { hostCall, inPrivateNetwork, startHost } from './web_host.mjs';
import { closeBrowserAndHost, lanAddress, middleOf, newPage } from './viewer_page.mjs';
import { CHROME_UA, launchChromium, shot, waitFor } from './web_lib.mjs';

let host;
let browser;
let page;
let link;

before(async () => {
  if (!inPrivateNetwork()) throw new Error('run through tests/support/private-net (CTest does)');
  // The invite links name the host's LAN addresses: the namespace gets one.
  lanAddress();
  host = await startHost({ width: 1280, height: 720, sound: false, settings: { fps: 30, encoder: 'software' } });
  browser = await launchChromium();
  page = await newPage(browser, { userAgent: CHROME_UA, viewport: { width: 1100, height: 800 } });
});

after(() => closeBrowserAndHost(browser, host));

const admin = (action, body) => hostCall(host.port, '/api/admin/' + action, { method: 'POST', body });
const fakeInput = () => host.log().split('\n').filter((l) => l.includes('fake input: '));

test('an invite link: one per LAN address, 192.168. first, the token only in the link', async () => {
  const made = await admin('invite', { Note: 'for Sam' });
  assert.equal(made.status, 200);
  assert.match(made.json.id, /^[0-9a-f]{8}$/);
  assert.equal(made.json.links.length, 1);
  link = made.json.links[0];
  const m = new RegExp(`^https://192\\.168\\.77\\.1:${host.port}/#invite=([0-9a-f]{32})$`).exec(link);
  assert.ok(m, link);
  assert.ok(!JSON.stringify(host.config()).includes(m[1]), 'the token is not stored');
  const state = await host.state();
  assert.deepEqual(state.invites.map((i) => [i.id, i.note]), [[made.json.id, 'for Sam']]);
  assert.deepEqual(state.lan, ['192.168.77.1']);
});

test('the guest waits, is approved view only, and nothing it sends is injected', async () => {
  await page.goto(link);
  await waitFor('the invitation card', async () => (await page.textContent('#this-label')) === "You're invited");
  assert.equal(await page.textContent('#connect'), 'Join');
  await page.click('#connect', { noWaitAfter: true });
  const join = await waitFor('the join request', async () => {
    const s = await host.state();
    return s && s.joins.length === 1 && s.joins[0];
  }, 30000);
  assert.equal(join.ip, '192.168.77.1');
  await waitFor('the waiting card', async () => (await page.textContent('#msg-title')).includes('Waiting'), 20000);
  await shot(page, 'guest-waiting');
  assert.equal((await admin('approve', { ID: join.id })).status, 200);
  await page.waitForSelector('#bar .bar-host', { state: 'attached', timeout: 30000 });
  await waitFor('a picture', () =>
    page.evaluate(() => [...document.querySelectorAll('video.screen')].some((v) => !v.hidden && v.videoWidth > 0)),
  30000);
  await waitFor('view only in the bar', async () => (await page.textContent('.pill.perm')) === 'view only', 20000);
  const s = (await host.state()).sessions.find((x) => x.Guest);
  assert.ok(s, 'the guest is listed');
  assert.deepEqual([s.Perm, s.KBM, s.Pad, s.Email], ['view only', false, 0, '']);
  assert.equal((await host.state()).joins.length, 0);

  // Keys, clicks, moves, wheel and text while view only. What gets through would show in the
  // log; the next test's first key, sent once the keyboard is allowed, marks the point by which
  // all of this has been read.
  const box = await middleOf(page, 'video.screen:not([hidden])');
  await page.mouse.move(box.x - 50, box.y - 20);
  await page.mouse.click(box.x, box.y);
  await page.mouse.wheel(0, 120);
  await page.keyboard.press('a');
  await page.focus('#kbd').catch(() => {});
  await page.keyboard.type('hi');
  await page.focus('#stage').catch(() => {});
  globalThis.guestID = s.ID;
});

// The fake-input lines of the log before the first one that contains marker.
function inputBefore(marker) {
  const lines = fakeInput();
  const at = lines.findIndex((l) => l.includes(marker));
  return at < 0 ? lines : lines.slice(0, at);
}

test('given keyboard and pad 2 by perm the guest types; taken away, it cannot', async () => {
  const id = globalThis.guestID;
  assert.equal((await admin('perm', { ID: id, Pad: 7 })).text, 'that pad slot is in use\n');
  assert.equal((await admin('perm', { ID: id, KBM: true, Pad: 2 })).status, 200);
  await waitFor('the new rights in the bar', async () => (await page.textContent('.pill.perm')) === 'keyboard + mouse + pad 2', 20000);
  await page.keyboard.press('x');
  await waitFor('the key reaches the host', () => fakeInput().some((l) => l.includes('key 0x2d down=false')), 15000);
  // Nothing the guest sent while it could only watch came before it.
  assert.deepEqual(inputBefore('key 0x2d'), []);
  assert.match(host.log(), new RegExp(`session ${id}: .* now keyboard \\+ mouse \\+ pad 2`));

  // Taken away: 'b' is dropped; given back, 'n' arrives with nothing of 'b' before it.
  assert.equal((await admin('perm', { ID: id, KBM: false })).status, 200);
  await waitFor('only the pad left', async () => (await page.textContent('.pill.perm')) === 'pad 2', 20000);
  // The key must reach the host before the rights come back (a key still on its way then
  // arrives with the rights): the host says once per change that it dropped input.
  const refusals = () => host.log().split('\n').filter((l) => l.includes(`session ${id}: input dropped:`)).length;
  const before = refusals();
  await page.keyboard.press('b');
  await waitFor('the key dropped by the host', () => refusals() > before, 15000);
  assert.equal((await admin('perm', { ID: id, KBM: true })).status, 200);
  await waitFor('the keyboard back', async () => (await page.textContent('.pill.perm')) === 'keyboard + mouse + pad 2', 20000);
  await page.keyboard.press('n');
  await waitFor('the key after it', () => fakeInput().some((l) => l.includes('key 0x31 down=false')), 15000);
  assert.deepEqual(fakeInput().filter((l) => l.includes('key 0x30')), []);
  assert.deepEqual(fakeInput().filter((l) => /button|text/.test(l)), []);
});

test('another user of this PC is refused by the admin API; the owner is not', async () => {
  const curl = (prefix) =>
    execFileSync('/bin/sh', ['-c', `${prefix} curl -sk -o - -w ' %{http_code}' -H 'X-Orvane: 1' -X POST https://127.0.0.1:${host.port}/api/admin/endall`]).toString();
  assert.equal(curl('setpriv --reuid=65534 --regid=65534 --clear-groups'), 'host controls work only for the person at this PC\n 403');
  assert.equal((await host.state()).sessions.length, 1, 'the guest is still there');
  assert.equal(curl(''), '{"status":"ok"}\n 200');
  await waitFor('the session ended', async () => (await host.state()).sessions.length === 0);
  assert.deepEqual(page.errors, []);
});
