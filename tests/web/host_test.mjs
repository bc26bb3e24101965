// Unit tests of the host controls page's rules, run by `node --test` on web/host.js itself.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as hp from '../../web/host.js';

test('the pairing code stays text in two groups of three, leading zero and all', () => {
  const cases = [
    ['012345', '012 345'],
    ['000001', '000 001'],
    ['987654', '987 654'],
    ['', ''],
  ];
  for (const [code, want] of cases) assert.equal(hp.pairCodeText(code), want, code);
});

test('the fingerprint shows its first 32 hex digits in groups of four', () => {
  const fp = '0a1b2c3d4e5f60718293a4b5c6d7e8f90011223344556677889900aabbccddee';
  assert.equal(hp.fingerprintText(fp), '0a1b 2c3d 4e5f 6071 8293 a4b5 c6d7 e8f9');
  assert.equal(hp.fingerprintText(''), '');
});

test('the Gamepad button offers the lowest slot no session holds, none when all four are held', () => {
  const pads = (...p) => p.map((Pad, i) => ({ ID: String(i), Pad }));
  const cases = [
    [[], 1],
    [pads(0, 0), 1],
    [pads(1), 2],
    [pads(2, 1, 4), 3],
    [pads(1, 3), 2],
    [pads(4, 3, 2, 1), 0],
    [pads(1, 2, 3, 4, 0), 0],
  ];
  for (const [sessions, want] of cases) {
    assert.equal(hp.freePad(sessions), want, JSON.stringify(sessions.map((s) => s.Pad)));
  }
});

test('a settings save sends only what differs from the host, bandwidth typed in Mbit/s', () => {
  const state = {
    bitrate_kbps: 20000, fps: 60, max_height: 0, start_monitor: 0, encoder: 'auto',
    no_audio: false, show_bar: true, port: 27800, udp_ports: [27810, 27859],
  };
  const same = { bitrate: '20', fps: '60', max_height: '0', start_monitor: '0', encoder: 'auto', no_audio: false, show_bar: true, port: '27800', udp_from: '27810' };
  const cases = [
    ['nothing changed', {}, {}],
    ['bandwidth 0.999 Mbit/s is 999 kbit/s, which the host refuses', { bitrate: '0.999' }, { bitrate_kbps: 999 }],
    ['port and frame rate', { port: '80', fps: '90' }, { fps: 90, port: 80 }],
    ['an emptied field is no change', { port: '', bitrate: '' }, {}],
    ['switches', { no_audio: true, show_bar: false }, { no_audio: true, show_bar: false }],
    ['UDP range start', { udp_from: '30000' }, { udp_from: 30000 }],
  ];
  for (const [what, edits, want] of cases) assert.deepEqual(hp.settingsChange({ ...same, ...edits }, state), want, what);
});

test('texts of sessions and monitors count from 1', () => {
  assert.equal(hp.watchedText([0, 2]), 'monitors 1, 3');
  assert.equal(hp.watchedText([1]), 'monitor 2');
  assert.equal(hp.watchedText(null), 'no monitor yet');
  assert.equal(
    hp.monitorText({ id: 0, primary: true, w: 1920, h: 1080, scale: 125, gpu: 'Xvfb' }),
    'Monitor 1 · main · 1920 × 1080 · 125 % · Xvfb',
  );
  assert.equal(hp.addressURL('192.168.1.20', 27800), 'https://192.168.1.20:27800/');
  assert.equal(hp.addressURL('fd00::5', 27800), 'https://[fd00::5]:27800/');
});

test('the mode texts name the gate addresses', () => {
  assert.match(hp.modeText('local', ['192.168.2.100']), /Local-only.*\(192\.168\.2\.100\) is refused/);
  assert.match(hp.modeText('remote', ['192.168.2.100', '10.0.0.1']), /Remote.*\(192\.168\.2\.100, 10\.0\.0\.1\)/);
});

test('support.json is the host\'s answer with two-space indentation', () => {
  const pkg = { name: 'Gran', helper: 'Den', hubs: ['https://192.168.1.2:27800'], fingerprint: 'ab', token: 'cd' };
  const text = hp.supportFile(pkg);
  assert.deepEqual(JSON.parse(text), pkg);
  assert.match(text, /^\{\n {2}"name": "Gran",\n {2}"helper"/);
  assert.match(text, /\n {4}"https:\/\/192\.168\.1\.2:27800"\n/);
});
