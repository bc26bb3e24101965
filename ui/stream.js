// stream.js: the viewer of the application's window. It takes over the whole page while a
// stream runs: the host's monitors, its sound, and this PC's keyboard, mouse, touch and
// gamepads sent to it.
//
// The core (signalling, the answer, the control channel, layouts, input, gamepad loop,
// statistics) is viewer.js, the browser client's own viewer core, which the application serves
// beside this file. What is the window's own lives here: the page talks to the application's
// stream bridge (/api/stream), which holds the device key and signs for the page, so `auth`
// leaves the page bare; the viewer preferences come from the application state (page.state);
// an overlay menu replaces the bar; the window is asked for full screen and for the system keys;
// dropped files go to a peer that offers a file channel.
//
// Every outside value (host and computer names, roster, errors) goes into the page as text or
// through esc().

import { api, esc, modal, page, toast } from './page.js';
import {
  Connection,
  FILE_HIGH,
  FILE_LOW,
  FILE_MAX,
  clearViewer,
  codecName,
  codeDigits,
  collectStats,
  el,
  fileChunks,
  layout,
  newViewer,
  openMyScreens,
  openPhoneKeyboard,
  overlayLines,
  preparePhoneKeyboard,
  showTrack,
  startViewer,
  streamKey,
  switchMonitor,
  toggleSide,
  toggleSound,
} from './viewer.js';

// The texts the window's viewer ends with.
const TEXTS = {
  closed: 'The connection closed.',
  unreachable: (name) => `Could not reach ${name || 'the computer'}.`,
  lost: 'The connection was lost.',
  signin: 'This computer wants to know who you are. Sign in (Settings → Account), then connect again.',
  ended: 'The session ended.',
  codec: (codec, host) =>
    `This device cannot decode ${codecName(codec)} video. On ${host || 'that computer'}, choose H.264 in ` +
    'Settings → Host → Video codec, then connect again.',
};
const SCREEN_TEXTS = {
  none: 'This device cannot place windows on other screens.',
  denied: 'Window placement is not allowed here.',
  one: 'Only one screen found on this PC.',
};
const NO_FILES = 'This computer does not accept files (it needs a newer Orvane Remote, or you are a guest).';
const BANDWIDTHS = [5, 10, 20, 30, 50, 80];
const RESOLUTIONS = [
  ['Native', 0],
  ['1440p', 1440],
  ['1080p', 1080],
  ['720p', 720],
];

// The one stream of the window.
const s = {
  v: null, // the viewer (newViewer) while a stream exists
  computer: null,
  invite: '',
  prefs: {},
  menu: false,
  hud: false,
  card: false, // a message card is shown
  touchMode: 'direct',
  stats: {},
  dom: null,
};
// The bandwidth chosen in the menu, for the menu, while the application runs.
let bandwidth = 0;

function win(mode) {
  return api('/api/window', { Mode: mode }).catch(() => {});
}

// ----- The view ------------------------------------------------------------------------------

function dom() {
  if (s.dom) return s.dom;
  // The window's page has the layer; a page without one gets it at its end.
  let root = document.getElementById('stream');
  if (!root) root = document.body.appendChild(el('div', { id: 'stream', hidden: true }));
  root.tabIndex = -1;
  if (!document.querySelector('link[href="/stream.css"]')) {
    document.head.append(el('link', { rel: 'stylesheet', href: '/stream.css' }));
  }
  const d = {
    root,
    videos: el('div', { class: 'sv-videos' }),
    audio: el('audio', { autoplay: true }),
    card: el('div', { class: 'sv-card', hidden: true }),
    hud: el('pre', { class: 'sv-hud', hidden: true }),
    hint: el('div', { class: 'sv-hint', hidden: true }),
    menu: el('div', { class: 'sv-menu', hidden: true }),
    drop: el('div', { class: 'sv-drop', hidden: true }),
    kbd: el('input', {
      class: 'sv-kbd',
      type: 'text',
      autocomplete: 'off',
      autocapitalize: 'off',
      spellcheck: 'false',
      'aria-label': 'Keyboard',
    }),
  };
  root.replaceChildren(d.videos, d.audio, d.hud, d.hint, d.menu, d.drop, d.card, d.kbd);
  preparePhoneKeyboard(d.kbd, () => s.v && s.v.conn, new Set(['Enter']));
  wireDrop(d);
  s.dom = d;
  return d;
}

// The message card over the stream: a heading, an optional text, a spinner and buttons.
function showCard(title, text, { spinner = false, extra = null, buttons = [] } = {}) {
  const d = dom();
  d.card.replaceChildren(
    el(
      'div',
      { class: 'sv-card-box' },
      spinner ? el('div', { class: 'sv-spinner' }) : null,
      el('h2', { text: title }),
      text ? el('p', { text }) : null,
      extra,
      el(
        'div',
        { class: 'sv-card-buttons' },
        ...buttons.map((b) =>
          el('button', { type: 'button', class: b.primary ? 'primary' : '', text: b.label, onclick: b.action }),
        ),
      ),
    ),
  );
  d.card.hidden = false;
  s.card = true;
  const focus = d.card.querySelector('input, button.primary, button');
  if (focus) focus.focus();
}
function hideCard() {
  const d = dom();
  d.card.hidden = true;
  d.card.replaceChildren();
  s.card = false;
}

function hostName() {
  return (s.v && s.v.conn.hostName) || (s.computer && s.computer.name) || '';
}

// ----- Starting and ending -------------------------------------------------------------------

// Opens the viewer for an entry of the computer list; does nothing while a stream exists.
export function startStream(computer, invite = '') {
  if (s.v || !computer) return;
  const prefs = (page.state && page.state.client) || {};
  const d = dom();
  s.computer = { id: String(computer.id || ''), name: String(computer.name || ''), where: String(computer.where || '') };
  s.invite = invite ? String(invite) : '';
  s.prefs = prefs;
  s.hud = !!prefs.overlay;
  s.menu = false;
  s.stats = {};
  s.touchMode = Math.min(screen.width, screen.height) < 600 ? 'trackpad' : 'direct';
  d.menu.hidden = true;
  d.hud.hidden = true;
  d.root.hidden = false;
  d.root.classList.remove('sv-game');
  page.streaming = true;
  d.audio.muted = !!prefs.muted;
  d.audio.volume = typeof prefs.volume === 'number' && prefs.volume >= 0 && prefs.volume <= 1 ? prefs.volume : 1;

  const q = new URLSearchParams({ id: s.computer.id });
  if (s.invite) q.set('invite', s.invite);
  const conn = new Connection('/api/stream', {
    url: `ws://${location.host}/api/stream?${q}`,
    texts: TEXTS,
    vsync: !!prefs.vsync,
  });
  conn.hostName = s.computer.name;
  let v = null;
  v = newViewer(conn, {
    box: d.videos,
    audio: d.audio,
    changed: () => s.menu && drawMenu(),
    toast: (text) => toast(text),
    touchMode: () => s.touchMode,
    keys: (w, c) => wireKeys(w, c),
    pressGate: () => {
      if (!s.menu) return false;
      closeMenu();
      return true;
    },
    pads: () => s.prefs.pads !== false,
    vibrate: false,
    popupTip: '',
    screenTexts: SCREEN_TEXTS,
  });
  v.layout = 'single';
  v.muted = !!prefs.muted;
  v.game = !!prefs.mouse_lock;
  s.v = v;
  conn.view = {
    pair: (error) => showPairing(v, error),
    waiting: () => showWaiting(v),
    ready: () => (v.current = conn.startIndex),
    track: (kind, stream) => showTrack(v, kind, stream),
    open: () => onOpen(v),
    roster: () => s.menu && drawMenu(),
    ctl: (m) => onControl(v, m),
    closed: (reason, hadPeer) => endStream(v, reason, hadPeer),
  };
  const cancel = () => conn.close();
  showCard(`Connecting to ${s.computer.name}…`, '', { spinner: true, buttons: [{ label: 'Cancel', action: cancel }] });
  if (prefs.start_full) win('full');
  if (prefs.pass_keys !== false) win('stream-on');
  conn.open();
}

function showPairing(v, error) {
  const field = el('input', {
    id: 'sv-code',
    class: 'sv-code',
    type: 'text',
    inputmode: 'numeric',
    autocomplete: 'one-time-code',
    maxlength: '7',
    placeholder: '123 456',
    'aria-label': 'Pairing code',
  });
  const pair = () => {
    const digits = codeDigits(field.value);
    if (!digits) return field.focus();
    v.conn.sendCode(digits);
  };
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      pair();
    }
  });
  const extra = el(
    'div',
    { class: 'sv-pair' },
    field,
    error
      ? el('p', { class: 'sv-error', text: error })
      : el('p', { class: 'sv-note', text: 'Signed in with the same e-mail on both PCs, you need no codes.' }),
  );
  showCard(`Pair with ${hostName()}`, 'Type the six-digit code that computer shows.', {
    extra,
    buttons: [
      { label: 'Pair', primary: true, action: pair },
      { label: 'Cancel', action: () => v.conn.close() },
    ],
  });
  field.focus();
}

function showWaiting(v) {
  showCard(`Waiting for ${hostName()}`, 'They see a popup with Allow / Deny.', {
    spinner: true,
    buttons: [{ label: 'Cancel', action: () => v.conn.close() }],
  });
}

// The `ctl` channel is open: the session runs.
function onOpen(v) {
  const c = v.conn;
  const d = dom();
  hideCard();
  startViewer(v, refreshStats);
  d.root.classList.toggle('sv-game', v.game);
  d.hint.textContent = 'Ctrl+Shift+M menu · Ctrl+Shift+W window · Ctrl+Shift+Q disconnect';
  d.hint.hidden = false;
  d.hint.classList.remove('sv-fade');
  c.after(3500, () => d.hint.classList.add('sv-fade'));
  c.after(4200, () => (d.hint.hidden = true));
  d.root.focus();
}

function onControl(v, m) {
  if (m.t === 'enc' && typeof m.ms === 'number') s.stats.enc = m.ms;
  else if (m.t === 'file') {
    const name = String(m.name || '');
    toast(m.ok ? `Sent ${name} to their Downloads` : `${name}: ${String(m.error || '')}`, 4000);
  }
}

// Ends the stream (the connection's close calls endStream).
export function stopStream(reason = '') {
  if (s.v) s.v.conn.close(reason);
}

function endStream(v, reason, hadPeer) {
  if (s.v !== v) return;
  s.v = null;
  clearViewer(v);
  const d = dom();
  s.stats = {};
  s.menu = false;
  d.menu.hidden = true;
  d.menu.replaceChildren();
  d.hud.hidden = true;
  d.hint.hidden = true;
  d.drop.hidden = true;
  hideCard();
  d.root.hidden = true;
  d.root.classList.remove('sv-game');
  page.streaming = false;
  win('stream-off').then(() => win('window'));
  if (reason) {
    modal(`<h3>${hadPeer ? 'Disconnected' : 'Not connected'}</h3><p>${esc(reason)}</p>`, [{ label: 'OK', cls: 'primary' }]);
  }
  Promise.resolve()
    .then(() => page.refresh())
    .catch(() => {});
}

// Ctrl+Shift+Q and the menu's Disconnect: the host first learns that nothing is held any more.
// `release` and a ping after it go on the ordered control channel; the pong proves that the
// release arrived before the connection closes (at most half a second of waiting).
function leave(v) {
  const c = v.conn;
  if (!c.ctlOpen) return c.close();
  c.send('ctl', { t: 'release' });
  const mark = performance.now();
  c.send('ctl', { t: 'ping', c: mark });
  const ch = c.channels.ctl;
  const done = () => c.close();
  if (!ch) return done();
  c.listen(ch, 'message', (e) => {
    try {
      const m = JSON.parse(e.data);
      if (m && m.t === 'pong' && m.c === mark) done();
    } catch {
      /* not the pong */
    }
  });
  c.after(500, done);
}

// ----- Keys ----------------------------------------------------------------------------------

function onKey(e) {
  const v = s.v;
  if (!v || !v.conn.pc) return;
  const d = dom();
  if (e.target === d.kbd || (e.target && e.target.id === 'sv-code')) return;
  const c = v.conn;
  const k = streamKey(e, { menu: s.menu, card: s.card });
  const stop = () => {
    e.preventDefault();
    e.stopPropagation();
  };
  switch (k.action) {
    case 'menu':
      stop();
      if (s.menu) {
        c.send('ctl', { t: 'release' });
        return closeMenu();
      }
      return openMenu();
    case 'window':
      stop();
      c.send('ctl', { t: 'release' });
      return win('toggle');
    case 'bye':
      stop();
      return leave(v);
    case 'monitor':
      stop();
      return switchMonitor(v, k.index);
    case 'side':
      stop();
      return toggleSide(v);
    case 'close':
      stop();
      return closeMenu();
    case 'none':
      return;
    default:
      e.preventDefault();
      c.send('input', { t: 'k', c: e.code, d: e.type === 'keydown' });
  }
}

// Once per window: the page's for its life, a pop-up's for its connection's.
function wireKeys(w, conn = null) {
  const add = (type, fn, options) => (conn ? conn.listen(w, type, fn, options) : w.addEventListener(type, fn, options));
  add('keydown', onKey, { capture: true });
  add('keyup', onKey, { capture: true });
  add('blur', () => {
    if (s.v && s.v.conn.ctlOpen) s.v.conn.send('ctl', { t: 'release' });
  });
}

// Keys the window's keyboard hook caught (the Windows key, Alt+Tab...): sent while the stream
// runs and the menu is closed. True when sent.
export function ovKey(code, down) {
  const v = s.v;
  if (!v || !v.conn.ctlOpen || s.menu) return false;
  return v.conn.send('input', { t: 'k', c: String(code), d: !!down });
}

// ----- The menu ------------------------------------------------------------------------------

function openMenu() {
  const v = s.v;
  if (!v) return;
  v.conn.send('ctl', { t: 'release' });
  if (document.pointerLockElement) document.exitPointerLock();
  dom().hint.hidden = true;
  s.menu = true;
  drawMenu();
  dom().menu.hidden = false;
  const first = dom().menu.querySelector('button');
  if (first) first.focus();
}

function closeMenu() {
  s.menu = false;
  const d = dom();
  d.menu.hidden = true;
  d.menu.replaceChildren();
  d.root.focus();
}

function isGuest(c) {
  return !!(c.me && c.me.guest);
}

function button(label, action, { active = false, title = '', cls = '' } = {}) {
  return el('button', {
    type: 'button',
    class: 'sv-btn' + (active ? ' active' : '') + (cls ? ' ' + cls : ''),
    title: title || undefined,
    text: label,
    onclick: (e) => {
      e.stopPropagation();
      action();
      if (s.menu) drawMenu();
    },
  });
}

function section(title, ...children) {
  return el('section', { class: 'sv-sec' }, el('h4', { text: title }), ...children);
}

function drawMenu() {
  const v = s.v;
  if (!v || !s.menu) return;
  const c = v.conn;
  const d = dom();
  const parts = [];
  parts.push(
    el(
      'header',
      { class: 'sv-head' },
      el('div', { class: 'sv-host', text: hostName() }),
      el('div', { class: 'sv-where', text: s.computer.where === 'lan' ? 'On this network' : 'Via the internet' }),
      c.perm ? el('span', { class: 'sv-pill', text: c.perm }) : null,
    ),
  );
  const mons = el('div', { class: 'sv-row' });
  c.monitors.forEach((m, i) => {
    const title = `${m.w}×${m.h} · Ctrl+Alt+Shift+${i + 1}`;
    const active = v.layout === 'side' || i === v.current || v.popups.has(i);
    mons.append(button(String(i + 1), () => switchMonitor(v, i), { active, title, cls: 'mon' }));
  });
  if (c.monitors.length > 1) {
    mons.append(button('Side by side', () => toggleSide(v), { active: v.layout === 'side', title: 'Ctrl+Alt+Shift+S' }));
    mons.append(button('My screens', () => openMyScreens(v), { active: v.layout === 'multi' }));
  }
  parts.push(section('Monitor', mons));
  if (!isGuest(c)) {
    const bw = el('div', { class: 'sv-row' });
    for (const mbit of BANDWIDTHS) {
      bw.append(
        button(`${mbit}`, () => {
          bandwidth = mbit;
          c.send('ctl', { t: 'quality', kbps: mbit * 1000 });
          toast(`Bandwidth ${mbit} Mbit/s`);
        }, { active: bandwidth === mbit, title: `${mbit} Mbit/s` }),
      );
    }
    const res = el('div', { class: 'sv-row' });
    for (const [label, maxh] of RESOLUTIONS) {
      res.append(
        button(label, () => {
          c.send('ctl', { t: 'quality', maxh });
          toast('Resolution changed');
        }),
      );
    }
    parts.push(
      section('Quality', el('div', { class: 'sv-label', text: 'Bandwidth (Mbit/s)' }), bw, el('div', { class: 'sv-label', text: 'Resolution' }), res),
    );
  }
  const st = s.stats;
  const n = (x, digits = 0, unit = ' ms') => (typeof x === 'number' && Number.isFinite(x) ? x.toFixed(digits) + unit : '…');
  const rows = [
    ['Latency', n(st.lat)],
    ['Network round trip', n(st.rtt) + (st.relay ? ' (relay)' : '')],
    ['Frames per second', n(st.fps, 0, '')],
    // Only peers that measure their encoding time send it.
    ['Encode', typeof st.enc === 'number' ? n(st.enc, 1) : '–'],
    ['Decode', n(st.dec, 1)],
    ['Bitrate', n(st.mbit, 1, ' Mbit/s')],
    ['Video size', st.w && st.h ? `${st.w}×${st.h}` : '…'],
    ['Decoder', st.decoder || '…'],
  ];
  parts.push(
    section(
      'Stats',
      el('dl', { class: 'sv-stats' }, ...rows.flatMap(([k, x]) => [el('dt', { text: k }), el('dd', { text: x })])),
    ),
  );
  const opts = el('div', { class: 'sv-row' });
  opts.append(button('Stats overlay', () => toggleHud(), { active: s.hud }));
  opts.append(button('Game mouse', () => toggleGame(v), { active: v.game }));
  opts.append(button(v.muted ? 'Sound off' : 'Sound on', () => toggleSound(v), { active: !v.muted }));
  if (navigator.maxTouchPoints > 0) {
    opts.append(
      button(s.touchMode === 'trackpad' ? 'Touch: trackpad' : 'Touch: direct', () => {
        s.touchMode = s.touchMode === 'trackpad' ? 'direct' : 'trackpad';
        if (v.touch) v.touch.mode = s.touchMode;
      }),
    );
    opts.append(
      button('Keyboard', () => {
        closeMenu();
        openPhoneKeyboard(dom().kbd);
      }),
    );
  }
  const people = el('ul', { class: 'sv-people' });
  const roster = c.roster.length ? c.roster : [{ you: true, perm: c.perm }];
  for (const r of roster) {
    people.append(
      el(
        'li',
        {},
        el('span', { class: 'sv-name', text: r.you ? 'You' : String(r.name || '') }),
        r.email ? el('span', { class: 'sv-mut', text: String(r.email) }) : null,
        el('span', { class: 'sv-mut', text: String(r.perm || '') }),
      ),
    );
  }
  parts.push(section('Options', opts, el('div', { class: 'sv-label', text: 'People' }), people));
  parts.push(
    el(
      'footer',
      { class: 'sv-foot' },
      el(
        'div',
        { class: 'sv-row' },
        button('Window / full', () => win('toggle'), { title: 'Ctrl+Shift+W' }),
        button('Disconnect', () => leave(v), { cls: 'danger' }),
      ),
      el('div', { class: 'sv-keys', text: 'Ctrl+Shift+M closes this menu · Ctrl+Shift+Q disconnects' }),
    ),
  );
  d.menu.replaceChildren(...parts);
}

function toggleHud() {
  s.hud = !s.hud;
  drawHud();
}

function toggleGame(v) {
  v.game = !v.game;
  if (!v.game && document.pointerLockElement) document.exitPointerLock();
  dom().root.classList.toggle('sv-game', v.game);
}

// ----- Statistics ----------------------------------------------------------------------------

async function refreshStats(v) {
  const c = v.conn;
  const read = await collectStats(v);
  if (!read || c.closed) return;
  const sid = c.streamId(v.current);
  const f = read.figures.get(sid) || [...read.figures.values()][0];
  const lat = v.latency.get(sid);
  const st = s.stats;
  st.lat = lat ? lat.median() : null;
  st.rtt = c.clock.srtt;
  st.relay = read.relay;
  if (f) {
    st.fps = f.fps;
    st.w = f.width;
    st.h = f.height;
    st.mbit = f.mbit;
    st.dec = f.decodeMs;
    st.lost = f.lost;
    st.decoder = f.decoder;
  }
  drawHud();
  if (s.menu) drawMenu();
}

function drawHud() {
  const d = dom();
  d.hud.hidden = !s.hud || !s.v;
  if (!d.hud.hidden) d.hud.textContent = overlayLines(s.stats).join('\n');
}

// ----- Dropped files -------------------------------------------------------------------------

function wireDrop(d) {
  const files = (e) => e.dataTransfer && [...(e.dataTransfer.types || [])].includes('Files');
  d.root.addEventListener('dragover', (e) => {
    if (!s.v || !files(e)) return;
    e.preventDefault();
    if (d.drop.hidden) {
      d.drop.replaceChildren(
        el('div', { class: 'sv-drop-box' }, el('h2', { text: `Drop to send to ${hostName()}` }), el('p', { text: 'It lands in their Downloads folder.' })),
      );
      d.drop.hidden = false;
    }
  });
  d.root.addEventListener('dragleave', (e) => {
    if (e.target === d.drop || !d.root.contains(e.relatedTarget)) d.drop.hidden = true;
  });
  d.root.addEventListener('drop', (e) => {
    d.drop.hidden = true;
    if (!s.v || !e.dataTransfer) return;
    e.preventDefault();
    sendFiles(s.v, [...(e.dataTransfer.files || [])]);
  });
}

// Each file in turn on the `file` channel: a "start" text, the content in binary pieces, an
// "end" text. The peer answers each with a `file` control message.
async function sendFiles(v, list) {
  const ch = v.conn.channels.file;
  if (!ch || ch.readyState !== 'open') {
    toast(NO_FILES, 5000);
    return;
  }
  ch.bufferedAmountLowThreshold = FILE_LOW;
  for (const f of list) {
    if (f.size > FILE_MAX) {
      toast(`${f.name} is bigger than 4 GB`, 5000);
      continue;
    }
    try {
      ch.send(JSON.stringify({ t: 'start', name: f.name, size: f.size }));
      for (const [from, to] of fileChunks(f.size)) {
        if (ch.bufferedAmount > FILE_HIGH && !(await drained(ch))) return;
        if (ch.readyState !== 'open') return;
        ch.send(await f.slice(from, to).arrayBuffer());
      }
      ch.send(JSON.stringify({ t: 'end' }));
    } catch {
      return;
    }
  }
}

// Until less than FILE_LOW waits in the channel; false when the channel closed first.
function drained(ch) {
  return new Promise((resolve) => {
    const check = () => {
      if (ch.readyState !== 'open') return finish(false);
      if (ch.bufferedAmount < FILE_LOW) finish(true);
    };
    const finish = (ok) => {
      ch.removeEventListener('bufferedamountlow', check);
      ch.removeEventListener('close', check);
      resolve(ok);
    };
    ch.addEventListener('bufferedamountlow', check);
    ch.addEventListener('close', check);
    check();
  });
}

// ----- Once per page -------------------------------------------------------------------------

// The running viewer (its connection as `conn`), or null: for the window and its tests.
export function current() {
  return s.v;
}

if (typeof window !== 'undefined') {
  wireKeys(window);
  window.addEventListener('resize', () => s.v && layout(s.v));
  window.ovKey = ovKey;
}
