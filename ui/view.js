// view.js: the window's rules as plain functions of the application state (texts, the order of
// the cards, what a card offers), so that main.js only draws them and node can test them alone.

export const RESTART_KEYS = ['codec', 'port', 'udp_from'];

export const TEXT = {
  restartAsk: 'Restart hosting now to use this? People connected right now are disconnected.',
  afterRestart: 'Saved. It is used after the next restart of Orvane Remote.',
  certChanged: "This computer's certificate changed since the first time.",
  signOutHere: 'Sign out on this device?',
  signOutOther: 'Sign this device out? It needs the email again.',
  about: 'Your own remote desktop: WebRTC with hardware encoding, end-to-end encrypted.',
  keys: 'Ctrl+Shift+M menu · Ctrl+Shift+W window/full screen · Ctrl+Shift+Q disconnect · Ctrl+Alt+Shift+Q on a host ends every session',
};

// The admin state of the host on this PC, or null when it does not run.
export function localOf(state) {
  const l = state && state.local;
  return l && l.running && l.info && typeof l.info === 'object' ? l.info : null;
}

export function accountLine(state) {
  if (state.signed_in) return state.email || '';
  if (state.local_only) return 'Home network only';
  return 'Not signed in';
}

// The sign-in cover: null when hidden, else 'pending' (the wait) or 'form'.
export function coverMode(state) {
  if (state.signed_in || state.local_only) return null;
  return state.signin && state.signin.status === 'pending' ? 'pending' : 'form';
}

export function hintText(state) {
  if (state.signed_in) return 'Your computers and the ones on this network. Click Connect.';
  if (state.local_only) return 'Computers on this network. Sign in (Settings → Account) to reach them from anywhere.';
  return 'Computers on this network.';
}

// Other computers first in the order of the list, then this PC's own entry.
export function cardOrder(computers) {
  const list = Array.isArray(computers) ? computers : [];
  return [...list.filter((c) => !c.this), ...list.filter((c) => c.this)];
}

export function dotOf(c) {
  if (!c.online) return 'off';
  return c.paused ? 'paused' : 'on';
}

export function whereText(c, agoText) {
  if (c.this) return 'This PC';
  if (c.where === 'lan') return 'On this network';
  if (c.where === 'internet') return 'Online · via the internet';
  return 'Offline · seen ' + agoText(c.last_seen);
}

export function monitorsText(n) {
  if (!Number.isInteger(n) || n <= 0) return '';
  return ` · ${n} ${n === 1 ? 'monitor' : 'monitors'}`;
}

// What a card offers, first match wins: {act, label, disabled?} for the main button, and
// `remove` when a small remove button goes beside it.
export function cardActions(c) {
  if (c.this) return { main: { act: 'hostsettings', label: 'Host settings' }, remove: false };
  if (c.warning) return { main: { act: 'forget', label: 'Remove' }, remove: false };
  if (c.online && c.paused) return { main: { act: '', label: 'Hosting is off there', disabled: true }, remove: false };
  if (c.online) return { main: { act: 'connect', label: 'Connect' }, remove: false };
  if (c.can_wake) return { main: { act: 'wake', label: 'Wake up' }, remove: true };
  return { main: { act: '', label: 'Offline', disabled: true }, remove: !c.mine };
}

export function emptyText(state) {
  const base = 'No other computers yet. Install Orvane Remote on another PC of this network and it shows up here';
  return state.signed_in ? base + '; sign in there with the same email to reach it from anywhere too.' : base + '.';
}

// The hosting box: dot ('on', 'off' or 'none'), the words and whether "Turn on" is offered.
export function hostingBox(local) {
  if (!local) return { dot: 'none', title: 'Not hosting', name: '', line: "This PC can't be reached.", turnOn: false };
  if (local.paused) return { dot: 'off', title: 'Hosting off', name: '', line: '', turnOn: true };
  const n = Array.isArray(local.sessions) ? local.sessions.length : 0;
  return { dot: 'on', title: 'Hosting', name: String(local.name ?? ''), line: n ? `${n} connected` : 'Nobody connected', turnOn: false };
}

// Six digits as "123 456"; any other code as it came.
export function pairCodeText(code) {
  const s = String(code ?? '');
  return s.length > 3 ? s.slice(0, 3) + ' ' + s.slice(3) : s;
}

export function joinLine(j) {
  const who = j.email ? `${j.email} (email checked)` : 'Not signed in: name not verified';
  return `${who} · from ${j.ip ?? ''}`;
}

// The pop-up the host on this PC asks for now: {key, kind, entry} or null. The first waiting
// join comes before a pairing code.
export function hostRequest(local) {
  if (!local) return null;
  const joins = Array.isArray(local.joins) ? local.joins : [];
  if (joins.length) return { key: 'join:' + joins[0].id, kind: 'join', entry: joins[0] };
  if (typeof local.pair_code === 'string' && local.pair_code) {
    return { key: 'pair:' + local.pair_code, kind: 'pair', entry: local };
  }
  return null;
}

// Whether the pop-up with this key asks for something that is gone from the host's state.
export function requestGone(key, local) {
  if (key.startsWith('join:')) {
    const id = key.slice(5);
    const joins = local && Array.isArray(local.joins) ? local.joins : [];
    return !joins.some((j) => String(j.id) === id);
  }
  if (key.startsWith('pair:')) return !local || local.pair_code !== key.slice(5);
  return false;
}

export const CODECS = [
  ['h264', 'H.264'],
  ['hevc', 'HEVC'],
  ['av1', 'AV1'],
];
export const ENCODERS = [
  ['auto', 'Automatic'],
  ['nvenc', 'NVIDIA (NVENC)'],
  ['amf', 'AMD (AMF)'],
  ['software', 'Software'],
];

function encoderList(local, codec) {
  const e = local && local.encoders && typeof local.encoders === 'object' ? local.encoders[codec] : null;
  return Array.isArray(e) ? e : [];
}

export function codecLabel(local, codec, label) {
  return codec !== 'h264' && encoderList(local, codec).length === 0 ? label + ' (no hardware here)' : label;
}

// "auto" picks among what there is, so it is always available.
export function encoderLabel(local, kind, label) {
  if (kind === 'auto') return label;
  return encoderList(local, local.codec || 'h264').includes(kind) ? label : label + ' (not available)';
}

export const HEIGHTS = [
  [0, 'Same as the monitor'],
  [2160, '2160p (4K)'],
  [1440, '1440p'],
  [1080, '1080p'],
  [720, '720p'],
];
export const BITRATES = [5000, 10000, 15000, 20000, 30000, 50000, 80000, 100000];
export const RATES = [30, 60, 90, 120, 144];

export function mbits(kbps) {
  return `${Math.round(kbps / 100) / 10} Mbit/s`;
}

export function monitorLabel(m, i) {
  const size = m && m.w && m.h ? ` · ${m.w} × ${m.h}` : '';
  return `Monitor ${i + 1}${size}`;
}

// The session log: the last 150 lines, newest first, each as its time (the first 19
// characters, "2026/05/01 10:00:00") and its text after the space that follows.
export function logRows(lines) {
  const list = Array.isArray(lines) ? lines.filter((l) => typeof l === 'string') : [];
  return list
    .slice(-150)
    .reverse()
    .map((l) => ({ time: l.slice(0, 19), text: l.slice(19).trimStart() }));
}

export function hostLine(local) {
  if (!local) return 'not running';
  return [local.name, local.running_codec].filter((v) => v !== undefined && v !== null && v !== '').join(' · ');
}
