// Unit tests of the application window's helpers and rules (ui/page.js, ui/view.js) under
// `node --test`: no page, no browser.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { ago, api, esc } from '../../ui/page.js';
import * as v from '../../ui/view.js';

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

test('ago: never, just now, minutes, hours and days, rounded', () => {
  const now = Date.parse('2026-06-01T12:00:00Z');
  const back = (s) => new Date(now - s * 1000).toISOString();
  const cases = [
    [undefined, 'never'],
    [null, 'never'],
    ['', 'never'],
    ['not a time', 'never'],
    ['0001-01-01T00:00:00Z', 'never'],
    [back(1e9 + 10), 'never'],
    [back(0), 'just now'],
    [back(89), 'just now'],
    [back(-30), 'just now'], // a clock a little ahead
    [back(90), '2 min ago'],
    [back(44 * 60), '44 min ago'],
    [back(3599), '60 min ago'],
    [back(3600), '1 h ago'],
    [back(5 * 3600 + 1700), '5 h ago'],
    [back(86399), '24 h ago'],
    [back(86400), '1 days ago'],
    [back(10 * 86400 + 50000), '11 days ago'],
    [now - 120e3, '2 min ago'], // milliseconds
    [new Date(now - 7200e3), '2 h ago'],
  ];
  for (const [time, want] of cases) assert.equal(ago(time, now), want, String(time));
});

test('esc: the five characters of markup, and nothing else', () => {
  const cases = [
    ['<img src=x onerror="window.__xss=1">', '&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;'],
    ["Tom's & Jerry's", 'Tom&#39;s &amp; Jerry&#39;s'],
    ['&amp;', '&amp;amp;'],
    ['plain · text ✓', 'plain · text ✓'],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ];
  for (const [text, want] of cases) assert.equal(esc(text), want, String(text));
});

// fetch answering with one fixed response, recording what it was asked.
function answer(status, body, statusText = '') {
  const calls = [];
  globalThis.fetch = async (path, init) => {
    calls.push({ path, ...init });
    return new Response(body, { status, statusText });
  };
  return calls;
}

test('api: GET without body, POST as JSON with the changing-call header', async () => {
  let calls = answer(200, '{"a":1}');
  assert.deepEqual(await api('/api/state'), { a: 1 });
  assert.equal(calls[0].method, 'GET');
  assert.equal(calls[0].body, undefined);
  assert.equal(calls[0].headers['X-Orvane'], undefined);

  calls = answer(200, '{"status":"ok"}');
  assert.deepEqual(await api('/api/wake', { ID: 'h1' }), { status: 'ok' });
  assert.deepEqual(
    [calls[0].method, calls[0].headers['Content-Type'], calls[0].headers['X-Orvane'], calls[0].body],
    ['POST', 'application/json', '1', '{"ID":"h1"}'],
  );
  calls = answer(200, '{}');
  await api('/api/local/pause', {});
  assert.equal(calls[0].body, '{}', 'an empty object is still a POST');
});

test('api: unreadable answers count as {}, failures carry the error text or the status text', async () => {
  const ok = [
    ['', {}],
    ['not json', {}],
    ['<html>', {}],
  ];
  for (const [body, want] of ok) {
    answer(200, body);
    assert.deepEqual(await api('/x'), want, body);
  }
  const bad = [
    [400, '{"error":"this computer was never seen on this network, so it can\'t be woken from here"}', 'Bad Request', "this computer was never seen on this network, so it can't be woken from here"],
    [503, '{"error":"Orvane Remote is not hosting on this PC"}', 'Service Unavailable', 'Orvane Remote is not hosting on this PC'],
    [403, 'forbidden\n', 'Forbidden', 'Forbidden'],
    [500, '{"error":""}', 'Internal Server Error', 'Internal Server Error'],
    [404, '{"error":42}', 'Not Found', 'Not Found'],
    [502, '', '', 'HTTP 502'],
  ];
  for (const [status, body, statusText, want] of bad) {
    answer(status, body, statusText);
    await assert.rejects(api('/x', {}), (e) => e.message === want, `${status} ${body}`);
  }
  globalThis.fetch = async () => {
    throw new TypeError('Failed to fetch');
  };
  await assert.rejects(api('/api/state'), /Failed to fetch/);
});

const ago0 = () => '3 days ago';
const computer = (o) => ({ id: 'h', name: 'PC', online: false, where: 'offline', this: false, paused: false, mons: 0, can_wake: false, mine: false, warning: '', ...o });

test('a card: where it is, its monitors and what it offers, first rule that matches', () => {
  const warn = "This computer's certificate changed since the first time. If you did not reinstall it, do not connect. Remove it below to trust the new one.";
  const cases = [
    ['this PC', { this: true, online: true, where: 'lan', mons: 2 }, 'This PC · 2 monitors', 'Host settings', false],
    ['a warning beats online', { online: true, where: 'lan', warning: warn, mons: 1 }, 'On this network · 1 monitor', 'Remove', false],
    ['online but paused', { online: true, paused: true, where: 'lan' }, 'On this network', 'Hosting is off there', false],
    ['online on the LAN', { online: true, where: 'lan', mons: 3 }, 'On this network · 3 monitors', 'Connect', false],
    ['online through the account', { online: true, where: 'internet', mine: true }, 'Online · via the internet', 'Connect', false],
    ['offline, wakeable', { can_wake: true, mons: 1 }, 'Offline · seen 3 days ago · 1 monitor', 'Wake up', true],
    ['offline, wakeable, mine', { can_wake: true, mine: true }, 'Offline · seen 3 days ago', 'Wake up', true],
    ['offline, not mine', {}, 'Offline · seen 3 days ago', 'Offline', true],
    ["offline account computer that can't wake", { mine: true }, 'Offline · seen 3 days ago', 'Offline', false],
  ];
  for (const [what, o, where, label, remove] of cases) {
    const c = computer(o);
    const a = v.cardActions(c);
    assert.deepEqual([v.whereText(c, ago0) + v.monitorsText(c.mons), a.main.label, a.remove], [where, label, remove], what);
    assert.equal(Boolean(a.main.disabled), label === 'Offline' || label === 'Hosting is off there', what);
  }
  assert.deepEqual(v.cardActions(computer({ warning: warn, online: true })).main.act, 'forget');
});

test('the card order, the hint line, the account line and the cover follow the state', () => {
  const list = [computer({ id: 'me', this: true }), computer({ id: 'b' }), computer({ id: 'a' })];
  assert.deepEqual(v.cardOrder(list).map((c) => c.id), ['b', 'a', 'me']);
  assert.deepEqual(v.cardOrder(undefined), []);
  const cases = [
    [{ signed_in: true, email: 'me@example.com', local_only: false, signin: null }, /Click Connect/, 'me@example.com', null],
    [{ signed_in: false, local_only: true, signin: null }, /Sign in \(Settings → Account\)/, 'Home network only', null],
    [{ signed_in: false, local_only: false, signin: null }, /^Computers on this network\.$/, 'Not signed in', 'form'],
    [{ signed_in: false, local_only: false, signin: { email: 'a@b', status: 'pending' } }, /^Computers/, 'Not signed in', 'pending'],
    [{ signed_in: false, local_only: false, signin: { email: 'a@b', status: 'error', error: 'x' } }, /^Computers/, 'Not signed in', 'form'],
  ];
  for (const [s, hint, line, cover] of cases) {
    assert.match(v.hintText(s), hint);
    assert.equal(/same email/.test(v.emptyText(s)), s.signed_in, 'signing in there is offered only when signed in here');
    assert.equal(v.accountLine(s), line);
    assert.equal(v.coverMode(s), cover, JSON.stringify(s));
  }
});

test('the host on this PC: the hosting box, its pop-ups and when they go away', () => {
  assert.equal(v.localOf({ local: { running: false } }), null);
  assert.equal(v.localOf({ local: { running: true } }), null);
  const l = { name: 'Den', paused: false, sessions: [{}, {}], joins: [], pair_code: '' };
  assert.equal(v.localOf({ local: { running: true, info: l } }), l);
  assert.deepEqual(v.hostingBox(null), { dot: 'none', title: 'Not hosting', name: '', line: "This PC can't be reached.", turnOn: false });
  assert.deepEqual(v.hostingBox({ ...l, paused: true }), { dot: 'off', title: 'Hosting off', name: '', line: '', turnOn: true });
  assert.equal(v.hostingBox(l).line, '2 connected');
  assert.equal(v.hostingBox({ ...l, sessions: [] }).line, 'Nobody connected');

  const join = { id: 'j1', name: 'Sam', email: '', ip: '192.168.77.9' };
  assert.deepEqual(v.hostRequest({ ...l, joins: [join, { id: 'j2' }], pair_code: '123456' }), { key: 'join:j1', kind: 'join', entry: join });
  assert.equal(v.hostRequest({ ...l, pair_code: '123456' }).key, 'pair:123456');
  assert.equal(v.hostRequest(l), null);
  assert.equal(v.joinLine(join), 'Not signed in: name not verified · from 192.168.77.9');
  assert.equal(v.joinLine({ ...join, email: 'sam@example.com' }), 'sam@example.com (email checked) · from 192.168.77.9');
  const gone = [
    ['join:j1', { ...l, joins: [join] }, false],
    ['join:j1', { ...l, joins: [{ id: 'j2' }] }, true],
    ['join:j1', null, true],
    ['pair:123456', { ...l, pair_code: '123456' }, false],
    ['pair:123456', { ...l, pair_code: '654321' }, true],
    ['pair:123456', { ...l, pair_code: '' }, true],
    ['', l, false],
  ];
  for (const [key, local, want] of gone) assert.equal(v.requestGone(key, local), want, `${key} ${JSON.stringify(local)}`);
  assert.deepEqual(['123456', '012345', '12', ''].map(v.pairCodeText), ['123 456', '012 345', '12', '']);
});

test('host settings texts: codecs, encoders, bandwidth and the session log', () => {
  const l = { codec: 'h264', encoders: { h264: ['software', 'nvenc'], av1: [] } };
  assert.deepEqual(
    v.CODECS.map(([c, t]) => v.codecLabel(l, c, t)),
    ['H.264', 'HEVC (no hardware here)', 'AV1 (no hardware here)'],
  );
  assert.deepEqual(
    v.ENCODERS.map(([k, t]) => v.encoderLabel(l, k, t)),
    ['Automatic', 'NVIDIA (NVENC)', 'AMD (AMF) (not available)', 'Software'],
  );
  assert.equal(v.encoderLabel({ ...l, codec: 'av1' }, 'software', 'Software'), 'Software (not available)');
  assert.deepEqual([5000, 15000, 100000, 2500].map(v.mbits), ['5 Mbit/s', '15 Mbit/s', '100 Mbit/s', '2.5 Mbit/s']);
  const lines = Array.from({ length: 160 }, (_, i) => `2026-05-01 10:00:${String(i % 60).padStart(2, '0')}  line ${i}`);
  const rows = v.logRows(lines);
  assert.equal(rows.length, 150);
  assert.deepEqual(rows[0], { time: '2026-05-01 10:00:39', text: 'line 159' });
  assert.deepEqual(rows[149], { time: '2026-05-01 10:00:10', text: 'line 10' });
  assert.deepEqual(v.logRows(['2026/05/01 10:00:00 session s1: Sam connected']), [{ time: '2026/05/01 10:00:00', text: 'session s1: Sam connected' }]);
  assert.deepEqual(v.logRows(null), []);
  assert.equal(v.hostLine(null), 'not running');
  assert.equal(v.hostLine({ name: 'Den', running_codec: 'video/H264' }), 'Den · video/H264');
});
