// The viewer core's rules for the application's window (web/viewer.js, which ui/stream.js
// uses): its keys, dropped files, the overlay, the relay flag, and a connection that leaves the
// signing to the application's bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as viewer from '../../web/viewer.js';

test('window keys: Ctrl+Shift for the window, Ctrl+Alt+Shift for monitors, the menu and the card hold the rest back', () => {
  const key = (code, mods = '', type = 'keydown') => ({
    type,
    code,
    ctrlKey: mods.includes('c'),
    altKey: mods.includes('a'),
    shiftKey: mods.includes('s'),
  });
  const cases = [
    [key('KeyM', 'cs'), {}, { action: 'menu' }],
    [key('KeyW', 'cs'), {}, { action: 'window' }],
    [key('KeyQ', 'cs'), {}, { action: 'bye' }],
    // The window's keys work with the menu or a card up, too.
    [key('KeyQ', 'cs'), { menu: true }, { action: 'bye' }],
    [key('KeyM', 'cs'), { card: true }, { action: 'menu' }],
    // With Alt they are no window keys, and the browser client's other hotkeys do not exist.
    [key('KeyQ', 'cas'), {}, { action: 'send' }],
    [key('KeyF', 'cas'), {}, { action: 'send' }],
    [key('KeyD', 'cas'), {}, { action: 'send' }],
    [key('Digit2', 'cas'), {}, { action: 'monitor', index: 1 }],
    [key('Digit9', 'cas'), {}, { action: 'monitor', index: 8 }],
    [key('Digit0', 'cas'), {}, { action: 'send' }],
    [key('KeyS', 'cas'), {}, { action: 'side' }],
    // Only presses are hotkeys; the release goes on like any key.
    [key('KeyM', 'cs', 'keyup'), {}, { action: 'send' }],
    [key('Escape'), { menu: true }, { action: 'close' }],
    [key('Escape', '', 'keyup'), { menu: true }, { action: 'none' }],
    [key('KeyA'), { menu: true }, { action: 'none' }],
    [key('KeyA'), { card: true }, { action: 'none' }],
    [key('KeyA'), {}, { action: 'send' }],
    [key('KeyM', 'c'), {}, { action: 'send' }],
  ];
  for (const [e, state, want] of cases) {
    assert.deepEqual(viewer.streamKey(e, state), want, JSON.stringify([e, state]));
  }
});

test('dropped files: 64 KiB pieces, the last one shorter, none for an empty file; 4 GiB is the most', () => {
  const cases = [
    [0, []],
    [1, [[0, 1]]],
    [65536, [[0, 65536]]],
    [65537, [[0, 65536], [65536, 65537]]],
    [150000, [[0, 65536], [65536, 131072], [131072, 150000]]],
  ];
  for (const [size, want] of cases) assert.deepEqual([...viewer.fileChunks(size)], want, String(size));
  assert.equal(viewer.FILE_MAX, 4294967296);
  assert.equal(viewer.FILE_HIGH / viewer.FILE_LOW, 8);
});

test('overlay: three lines, unknown figures as an ellipsis, the relay marked, no encoding time unless the peer sends one', () => {
  const all = { lat: 12.4, rtt: 3.6, relay: false, fps: 59.7, w: 1920, h: 1080, mbit: 7.25, enc: 2.04, dec: 1.96, lost: 3 };
  assert.deepEqual(viewer.overlayLines(all), [
    '12 ms latency · network 4 ms',
    '60 fps · 1920×1080 · 7.3 Mbit/s',
    'encode 2.0 ms · decode 2.0 ms · lost 3',
  ]);
  assert.deepEqual(viewer.overlayLines({ relay: true, lat: null }), [
    '… ms latency · network … ms (relay)',
    '… fps · … · … Mbit/s',
    'decode … ms · lost …',
  ]);
});

test('relay flag: only the nominated, succeeded pair counts, by its local candidate type', () => {
  const pair = (local, fields = {}) => ({ id: 'p-' + local, type: 'candidate-pair', localCandidateId: local, nominated: true, state: 'succeeded', ...fields });
  const cands = [
    { id: 'relay1', type: 'local-candidate', candidateType: 'relay' },
    { id: 'host1', type: 'local-candidate', candidateType: 'host' },
  ];
  const cases = [
    ['relayed', [pair('relay1')], true],
    ['direct', [pair('host1')], false],
    ['a relay pair not nominated', [pair('relay1', { nominated: false }), pair('host1')], false],
    ['a relay pair still in progress', [pair('relay1', { state: 'in-progress' })], false],
    ['a pair whose candidate is missing', [pair('gone')], false],
    ['no pair yet', [], false],
  ];
  for (const [name, pairs, want] of cases) assert.equal(viewer.relayed([...cands, ...pairs]), want, name);
});

// A connection as the application's window makes it: no identity (the bridge signs), its own
// texts; the socket is a stand-in that records what the page sends.
function bridged(texts = {}) {
  globalThis.WebSocket ??= { OPEN: 1 };
  const c = new viewer.Connection('/api/stream', { url: 'ws://127.0.0.1:1/api/stream?id=x', texts });
  const sent = [];
  c.ws = { readyState: 1, send: (t) => sent.push(JSON.parse(t)), close() {} };
  const ended = [];
  c.view = { closed: (reason, hadPeer) => ended.push([reason, hadPeer]) };
  return { c, sent, ended };
}

test('through a bridge: the auth carries nothing but its type, and the ICE servers are kept for the answer', async () => {
  const { c, sent } = bridged();
  c.onSignal(JSON.stringify({ t: 'ice', servers: [{ urls: 'turn:relay.example:3478', username: 'u', credential: 'p' }, 'junk'] }));
  assert.deepEqual(c.iceServers, [{ urls: 'turn:relay.example:3478', username: 'u', credential: 'p' }]);
  await c.onHello({ t: 'hello', host: 'Den', host_id: 'h1', nonce: 'n1' });
  assert.deepEqual(sent, [{ t: 'auth' }]);
  assert.equal(c.hostName, 'Den');
});

test('ready: the 1-based start monitor when set, clamped to the list, else the primary one', () => {
  const three = [{ id: 0 }, { id: 1, primary: true }, { id: 2 }];
  const cases = [
    ['start 2 of 3', { start: 2, monitors: three }, 1],
    ['start 9 of 3', { start: 9, monitors: three }, 2],
    ['start 1', { start: 1, monitors: three }, 0],
    ['no start: the primary', { monitors: three }, 1],
    ['no start, no primary: the first', { monitors: [{ id: 4 }, { id: 5 }] }, 0],
    ['start 0 counts as none', { start: 0, monitors: three }, 1],
  ];
  for (const [name, m, want] of cases) {
    const { c } = bridged();
    c.onSignal(JSON.stringify({ t: 'ready', perm: 'keyboard + mouse', ...m }));
    assert.equal(c.startIndex, want, name);
  }
});

test('the ends in the window\'s own words', () => {
  const texts = { ended: 'The session ended.', signin: 'Sign in (Settings → Account), then connect again.' };
  const cases = [
    ['bye without a reason', { t: 'bye' }, 'The session ended.'],
    ['bye with the host\'s reason', { t: 'bye', error: 'ended on the host' }, 'ended on the host'],
    ['the host wants an account', { t: 'signin' }, 'Sign in (Settings → Account), then connect again.'],
    ['the bridge could not connect', { t: 'error', error: 'This computer left the network.' }, 'This computer left the network.'],
  ];
  for (const [name, m, want] of cases) {
    const { c, ended } = bridged(texts);
    c.onSignal(JSON.stringify(m));
    assert.deepEqual(ended, [[want, false]], name);
  }
});
