// app.js: the browser client of an Orvane Remote host (home page and full viewer).
//
// The viewer core (the connection, layouts, input, gamepad, statistics and their pure rules) is
// viewer.js, which the viewer application's window uses too; this module adds what is the
// browser client's own, in four parts, in this order:
//   1. Pure rules of the home page and the bar: device names, pairing texts, reconnecting,
//      hotkeys, the home page's controller. They touch no browser object, so that `node --test`
//      checks them on the very code the page runs.
//   2. Page helpers and the device key: storage, the message card.
//   3. The home page: this host, the account, the network and help lists; its Connect buttons
//      hand over to the viewer (connect).
//   4. The viewer of this page over viewer.js: the bar, hotkeys, the statistics overlay.
// It exports its rules and everything viewer.js exports. The page starts only where app.js is
// the page's own script (index.html); another page that imports it gets the definitions and
// nothing else.
//
// Every text that comes from outside (host and device names, roster, e-mail addresses, errors,
// network lists) goes into the page through textContent or text nodes, never as markup.

import {
  Connection,
  clearViewer,
  codeDigits,
  collectStats,
  el,
  firstGamepad,
  layout,
  newViewer,
  openMyScreens,
  openPhoneKeyboard,
  preparePhoneKeyboard,
  publicKeyText,
  showTrack,
  signChallenge,
  startViewer,
  switchMonitor,
  toggleSide,
  toggleSound,
  visibleMonitors,
  wholeLines,
} from './viewer.js';

export * from './viewer.js';

// =============================================================================================
// Pure rules
// =============================================================================================

// ----- Names and messages --------------------------------------------------------------------

// The device name made from the user-agent text on first use.
// `tag` (a few hexadecimal digits of the device key, the start of the id the host gives the
// device) tells two browsers of the same kind apart in the host's lists.
export function defaultDeviceName(ua, tag = '') {
  ua = String(ua || '');
  let device;
  if (/Steam ?Deck|SteamOS/i.test(ua)) device = 'Steam Deck';
  else if (/Android/i.test(ua)) device = /Mobile/i.test(ua) ? 'Android phone' : 'Android tablet';
  else if (/Windows/i.test(ua)) device = 'Windows PC';
  else if (/Linux/i.test(ua)) device = 'Linux PC';
  else device = 'Browser';
  let browser;
  if (/\bEdg(e|A|iOS)?\//.test(ua)) browser = 'Edge';
  else if (/\b(Firefox|FxiOS)\//.test(ua)) browser = 'Firefox';
  else if (/\b(Chrome|Chromium|CriOS)\//.test(ua)) browser = 'Chrome';
  else browser = 'browser';
  return `${device} (${browser})` + (tag ? ' · ' + tag : '');
}

// The first 4 hexadecimal digits of SHA-256 over the key text: the host's device id starts so.
export async function keyTag(subtle, pub) {
  const sum = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(String(pub))));
  return [...sum.slice(0, 2)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// A name the user typed: trimmed and cut to 40 characters (code points, so that an emoji is
// never split in half). Empty means "keep the old name".
export function cleanDeviceName(text) {
  return Array.from(String(text ?? '').trim()).slice(0, 40).join('').trim();
}

// The invitation token of an address fragment, or '' when the fragment is no invitation.
export function inviteToken(hash) {
  const m = /#invite=([0-9a-f]{32})$/.exec(String(hash || ''));
  return m ? m[1] : '';
}

// The tries a pairing gets before the host ends it.
export const PAIR_TRIES = 5;

// What a person can do about a text the host or the page ended with ('' when the text says it).
const ADVICE = [
  [/^wrong code$/, ''],
  [/^too many wrong codes/, 'Click Connect to get a new code on the host.'],
  [/^no pairing running for this device/, 'The code lives two minutes. Click Connect to get a new one.'],
  [/^another device is pairing right now/, ''],
  [/^host stopped$/, 'The host program on that PC was stopped. Start it again there, then click Connect.'],
  [/^the host restarts$/, 'Click Connect in a moment, when the host is back.'],
  [/^all sessions ended on the host$|^ended on the host$/, 'Someone at the host ended the session. Click Connect to join again.'],
  [/^hosting was switched off on this PC$|^Hosting is switched off on /, 'Someone at the host must switch hosting on again before you can connect.'],
  [/^device removed on the host$/, 'This browser is no longer trusted there. Click Connect to pair it again with a new code.'],
  [/^device signed out$/, 'This browser left the account. Sign in again, or pair it with a code.'],
  [/^panic hotkey on the host$/, 'Someone at the host pressed the panic hotkey. Click Connect when they let you in again.'],
  [/^device check failed/, "This browser's device key did not check out. Reload the page and try again."],
  [/^could not start/, 'The host could not start the session. Try again; if it keeps failing, see the host\'s log.'],
  [/^bad answer$/, 'This browser and the host could not agree on a connection. Reload the page and try again.'],
  [/^Could not reach the host$/, 'Check that the host PC is on, its host program runs and this device is on the same network.'],
  [/^Connection (closed|lost)$/, 'The network between this device and the host dropped. Click Connect to try again.'],
  [/^Session ended$/, 'Click Connect to join again.'],
];
export function advice(text) {
  const t = String(text || '');
  for (const [re, what] of ADVICE) if (re.test(t)) return what;
  return '';
}

// The host's "wrong code", with how many tries are left after `wrong` wrong codes.
export function wrongCodeText(error, wrong) {
  const left = Math.max(0, PAIR_TRIES - wrong);
  return `${error}: check the six digits on the host and type them again (${left} ${left === 1 ? 'try' : 'tries'} left).`;
}

// Reconnecting by itself: after these texts a session ended by accident (the host stopped or
// restarts, the network dropped), not on purpose. The delays grow to half a minute.
const RETRY_AFTER = /^(host stopped|the host restarts|Connection closed|Connection lost|closed|Could not reach the host)$/;
export const RETRY_DELAYS = [1000, 2000, 4000, 8000, 15000, 30000];
export function retryDelay(reason, attempt) {
  if (!RETRY_AFTER.test(String(reason || ''))) return null;
  return RETRY_DELAYS[Math.min(attempt, RETRY_DELAYS.length - 1)];
}


// "just now", "12 min ago", "3 h ago", "2 days ago".
export function relativeTime(ms) {
  const s = Math.max(0, ms) / 1000;
  if (s < 90) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} days ago`;
}

// Account computers: online ones first, then by name.
export function sortComputers(list) {
  return [...(Array.isArray(list) ? list : [])].sort(
    (a, b) =>
      Number(!!b.Online) - Number(!!a.Online) ||
      String(a.Name || '').localeCompare(String(b.Name || '')),
  );
}

// The https origin of an address and port (IPv6 in brackets).
export function originOf(addr, port) {
  const a = String(addr || '');
  const host = a.includes(':') && !a.startsWith('[') ? `[${a}]` : a;
  return port ? `https://${host}:${port}` : `https://${host}`;
}

// ----- Input ---------------------------------------------------------------------------------

// The Ctrl+Alt+Shift hotkeys of the viewer; null when the key press is no hotkey.
const HOTKEYS = { KeyS: 'side', KeyM: 'multi', KeyF: 'full', KeyL: 'game', KeyH: 'hud', KeyD: 'bye' };
export function hotkey(e) {
  if (!e || e.type !== 'keydown' || !e.ctrlKey || !e.altKey || !e.shiftKey) return null;
  const d = /^Digit([1-9])$/.exec(e.code || '');
  if (d) return { action: 'monitor', index: Number(d[1]) - 1 };
  return HOTKEYS[e.code] ? { action: HOTKEYS[e.code] } : null;
}

// ----- Gamepad -------------------------------------------------------------------------------

// Home-page controller: a held direction acts at once and then every 220 ms.
export class NavRepeat {
  constructor(delay = 220) {
    this.delay = delay;
    this.dir = 0;
    this.at = 0;
  }
  // dir: -1 up, 1 down, 0 none. Returns the direction to act on now, or 0.
  update(dir, now) {
    if (dir !== this.dir) {
      this.dir = dir;
      this.at = now;
      return dir;
    }
    if (dir && now - this.at >= this.delay) {
      this.at = now;
      return dir;
    }
    return 0;
  }
}

export function navDirection(gp) {
  if (!gp) return 0;
  const b = gp.buttons || [];
  const y = (gp.axes && gp.axes[1]) || 0;
  if ((b[12] && b[12].pressed) || y < -0.6) return -1;
  if ((b[13] && b[13].pressed) || y > 0.6) return 1;
  return 0;
}

// =============================================================================================
// Page helpers and the device key
// =============================================================================================

const $ = (id) => document.getElementById(id);

const storage = {
  get(k, def) {
    try {
      const v = localStorage.getItem('ov.' + k);
      return v === null ? def : JSON.parse(v);
    } catch {
      return def;
    }
  },
  set(k, v) {
    try {
      localStorage.setItem('ov.' + k, JSON.stringify(v));
    } catch {
      /* storage refused: the value lives for this page only */
    }
  },
  drop(k) {
    try {
      localStorage.removeItem('ov.' + k);
    } catch {
      /* nothing to do */
    }
  },
};

// The device key: ECDSA P-256, private half non-extractable and for signing only, kept in
// IndexedDB "orvane-remote" v1, store "keys", entry "device" as {priv, pub}.
let deviceKey = null;
function openKeyDB() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open('orvane-remote', 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains('keys')) req.result.createObjectStore('keys');
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error || new Error('the browser database is not available'));
    req.onblocked = () => reject(new Error('the browser database is busy'));
  });
}
function idbRequest(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}
async function loadDeviceKey() {
  if (deviceKey) return deviceKey;
  const db = await openKeyDB();
  try {
    let rec = await idbRequest(db.transaction('keys').objectStore('keys').get('device'));
    if (!rec || !rec.priv || !rec.pub) {
      const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, [
        'sign',
      ]);
      rec = { priv: pair.privateKey, pub: await publicKeyText(crypto.subtle, pair.publicKey) };
      await idbRequest(db.transaction('keys', 'readwrite').objectStore('keys').put(rec, 'device'));
    }
    deviceKey = { ...rec, tag: await keyTag(crypto.subtle, rec.pub) };
    return deviceKey;
  } finally {
    db.close();
  }
}

// The stored name, or the default one; the default is stored once the device key (whose tag
// it carries) exists.
function deviceName() {
  let name = storage.get('name', '');
  if (typeof name !== 'string' || !cleanDeviceName(name)) {
    name = defaultDeviceName(navigator.userAgent, deviceKey ? deviceKey.tag : '');
    if (deviceKey) storage.set('name', name);
  }
  return name;
}

// What the page shows besides a viewer.
const ui = {
  invite: '',
  hostName: '',
  messageShown: false,
  messageClose: null,
  lanTimer: 0,
  helpTimer: 0,
  signingIn: false,
  toastTimer: 0,
  barTimer: 0,
  retryTimer: 0, // the next attempt of a reconnect series
};

// ----- Message card ------------------------------------------------------------------------

// Shows the message card. buttons: [{label, primary, action}], the first cancel-like one is
// what B on a controller and Escape do.
function showMessage(title, text, { extra = null, buttons = [], spinner = false, close } = {}) {
  $('msg-title').textContent = title;
  $('msg-text').textContent = text || '';
  $('msg-text').hidden = !text;
  $('msg-spinner').hidden = !spinner;
  const ex = $('msg-extra');
  ex.replaceChildren();
  if (extra) ex.append(extra);
  const actions = $('msg-actions');
  actions.replaceChildren();
  for (const b of buttons) {
    actions.append(
      el('button', { class: b.primary ? 'btn primary' : 'btn', type: 'button', text: b.label, onclick: b.action }),
    );
  }
  ui.messageClose = close || null;
  ui.messageShown = true;
  $('msg').hidden = false;
  const focus = $('msg').querySelector('input, button.primary, button');
  if (focus) focus.focus();
}
function hideMessage() {
  ui.messageShown = false;
  ui.messageClose = null;
  $('msg').hidden = true;
}
function closeMessage() {
  if (!ui.messageShown) return;
  if (ui.messageClose) ui.messageClose();
  else hideMessage();
}

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  t.classList.add('show');
  clearTimeout(ui.toastTimer);
  ui.toastTimer = setTimeout(() => {
    t.classList.remove('show');
    ui.toastTimer = setTimeout(() => (t.hidden = true), 300);
  }, 4000);
}

// =============================================================================================
// The home page
// =============================================================================================

function showDeviceName() {
  $('device-name').textContent = deviceName();
}

function renameDevice() {
  const field = el('input', {
    id: 'rename-field',
    class: 'field',
    type: 'text',
    maxlength: '60',
    autocomplete: 'off',
    value: deviceName(),
  });
  const save = () => {
    const name = cleanDeviceName(field.value);
    if (name) storage.set('name', name);
    hideMessage();
    showDeviceName();
  };
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') save();
  });
  showMessage('Rename this device', 'Hosts show this name when you connect.', {
    extra: el('label', { class: 'stack' }, field),
    buttons: [
      { label: 'Save', primary: true, action: save },
      { label: 'Cancel', action: hideMessage },
    ],
  });
  field.select();
}

async function loadInfo() {
  try {
    const r = await fetch('/api/info', { cache: 'no-store' });
    if (!r.ok) return;
    const info = await r.json();
    if (!info || typeof info !== 'object') return;
    if (typeof info.name === 'string' && info.name) {
      ui.hostName = info.name;
      $('host-name').textContent = info.name;
      document.title = info.name + ' · Orvane Remote';
    }
    if (typeof info.id === 'string' && info.id) storage.set('hostId', info.id);
    const mode = info.mode === 'remote' ? 'Remote mode' : 'Local-only mode';
    $('host-where').textContent = mode + ' · ' + location.host;
  } catch {
    /* the card keeps its address line */
  }
}

function showInvite() {
  $('this-label').textContent = "You're invited";
  $('connect').textContent = 'Join';
  const line = $('invite-line');
  line.textContent =
    'The owner of this computer approves every join and chooses what you may do.' +
    (storage.get('token', '') ? '' : ' Sign in below first if asked.');
  line.hidden = false;
}

// Account calls through the host's proxy.
async function acct(path, { method = 'GET', body, query } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  const token = storage.get('token', '');
  if (token) headers.Authorization = 'Bearer ' + token;
  let url = '/acct/api/' + path;
  if (query) url += '?' + new URLSearchParams(query).toString();
  const r = await fetch(url, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
  });
  if (r.status === 401) storage.drop('token');
  let data = null;
  try {
    data = await r.json();
  } catch {
    data = null;
  }
  if (!r.ok) {
    const text = data && typeof data.error === 'string' && data.error ? data.error : r.statusText;
    throw new Error(text || 'HTTP ' + r.status);
  }
  return data || {};
}

async function signIn() {
  if (ui.signingIn) return;
  const email = $('email').value.trim();
  const status = $('signin-status');
  if (!email) {
    status.textContent = 'Type your e-mail address first.';
    $('email').focus();
    return;
  }
  ui.signingIn = true;
  $('signin').disabled = true;
  status.textContent = 'Signing in…';
  try {
    const key = await loadDeviceKey();
    const first = await acct('signin', {
      method: 'POST',
      body: { email, name: deviceName(), key: key.pub, kind: 'viewer' },
    });
    let answer = first;
    if (first.status === 'pending') {
      status.textContent = `We sent a mail to ${first.email || email}. Open it and confirm this device.`;
      for (let i = 0; i < 360 && answer.status === 'pending'; i++) {
        await new Promise((r) => setTimeout(r, 4000));
        try {
          const next = await acct('signin/wait', {
            query: { id: first.wait || '', w: first.wait_secret || '' },
          });
          // While the service says pending, the first answer (with its e-mail) stays.
          if (next.status !== 'pending') answer = next;
        } catch {
          /* a failed poll is tried again */
        }
      }
    }
    if (answer.status === 'ok' && answer.token) {
      storage.set('token', answer.token);
      status.textContent = '';
      $('email').value = '';
    } else if (answer.status === 'denied') {
      status.textContent = 'Sign-in was blocked from the email.';
    } else if (answer.status === 'pending' || answer.status === 'expired' || answer.status === 'ok') {
      status.textContent = 'Sign-in expired, try again.';
    } else {
      status.textContent = answer.error || 'Sign-in expired, try again.';
    }
  } catch (e) {
    status.textContent = 'Could not sign in: ' + (e && e.message ? e.message : String(e));
  } finally {
    ui.signingIn = false;
    $('signin').disabled = false;
    refreshAccount();
  }
}

function signOut() {
  storage.drop('token');
  refreshAccount();
}

function sinceText(iso) {
  const t = Date.parse(iso);
  return Number.isFinite(t) ? relativeTime(Date.now() - t) : '';
}

async function refreshAccount() {
  const view = $('account-view');
  const signedIn = !!storage.get('token', '');
  $('signin-card').hidden = signedIn;
  if (!signedIn) {
    view.replaceChildren(el('p', { class: 'muted', text: 'Sign in below to see your computers here.' }));
    return;
  }
  let me;
  try {
    me = await acct('me');
  } catch (e) {
    if (!storage.get('token', '')) return refreshAccount();
    view.replaceChildren(
      el('p', { class: 'muted', text: 'Your account is not available right now.' }),
      el('div', { class: 'row' }, el('button', { class: 'btn small', type: 'button', text: 'Sign out', onclick: signOut })),
    );
    return;
  }
  const parts = [];
  parts.push(
    el(
      'div',
      { class: 'row spread' },
      el('p', { class: 'muted' }, 'Signed in as ', el('strong', { text: String(me.email || '') })),
      el('button', { class: 'btn small', type: 'button', text: 'Sign out', onclick: signOut }),
    ),
  );
  const computers = sortComputers(me.computers);
  const list = el('ul', { class: 'list' });
  for (const c of computers) {
    const online = !!c.Online;
    const state = online ? 'Online' : 'Offline · ' + sinceText(c.LastBeat);
    const mode = c.Mode === 'remote' ? 'Remote' : 'Local-only';
    const lan = Array.isArray(c.LAN) && c.LAN.length ? String(c.LAN[0]) : '';
    const link =
      online && lan && c.Port
        ? el('a', { class: 'btn small primary', href: originOf(lan, c.Port) + '/#connect', text: 'Connect' })
        : null;
    list.append(
      el(
        'li',
        { class: 'item' },
        el('span', { class: online ? 'dot on' : 'dot' }),
        el(
          'div',
          { class: 'grow' },
          el('div', { class: 'name', text: String(c.Name || '') }),
          el('div', { class: 'muted small', text: state + ' · ' + mode }),
        ),
        link,
      ),
    );
  }
  if (computers.length) parts.push(list);
  else parts.push(el('p', { class: 'muted', text: 'No computers in your account yet.' }));
  parts.push(
    el('p', {
      class: 'note',
      text: 'Away from home, the Orvane Gate tunnel must be on and the computer must be in Remote mode.',
    }),
  );
  const devices = Array.isArray(me.devices) ? me.devices : [];
  if (devices.length) {
    const dl = el('ul', { class: 'list' });
    for (const d of devices) {
      const ips = Array.isArray(d.IPs) && d.IPs.length ? String(d.IPs[d.IPs.length - 1]) : '';
      const bits = [String(d.Kind || ''), d.LastSeen ? sinceText(d.LastSeen) : '', ips].filter(Boolean);
      dl.append(
        el(
          'li',
          { class: 'item' },
          el(
            'div',
            { class: 'grow' },
            el('div', { class: 'name' }, String(d.Name || ''), d.This ? el('span', { class: 'pill', text: 'this device' }) : null),
            el('div', { class: 'muted small', text: bits.join(' · ') }),
          ),
          d.This
            ? null
            : el('button', {
                class: 'btn small',
                type: 'button',
                text: 'Remove',
                onclick: async () => {
                  if (!confirm('Sign this device out?')) return;
                  try {
                    await acct('devices/revoke', { method: 'POST', body: { ID: d.ID } });
                  } catch (e) {
                    toast('Could not remove it: ' + e.message);
                  }
                  refreshAccount();
                },
              }),
        ),
      );
    }
    parts.push(el('h3', { text: 'Signed-in devices' }), dl);
  }
  view.replaceChildren(...parts);
}

async function refreshLAN() {
  const list = $('lan-list');
  const note = $('lan-note');
  let hosts;
  try {
    const r = await fetch('/api/lan', { cache: 'no-store' });
    if (!r.ok) throw new Error(r.statusText);
    hosts = await r.json();
    if (hosts !== null && !Array.isArray(hosts)) throw new Error('bad list');
  } catch {
    list.replaceChildren();
    note.textContent = 'Not available.';
    note.hidden = false;
    return;
  }
  const self = storage.get('hostId', '');
  const others = (hosts || []).filter((h) => h && h.ID && h.ID !== self);
  list.replaceChildren(
    ...others.map((h) => {
      const origin = originOf(h.Addr, h.Port);
      return el(
        'li',
        { class: 'item' },
        el('span', { class: 'dot on' }),
        el(
          'div',
          { class: 'grow' },
          el('div', { class: 'name', text: String(h.Name || h.ID) }),
          el('div', { class: 'muted small', text: origin.replace(/^https:\/\//, '') }),
        ),
        el('a', { class: 'btn small primary', href: origin + '/#connect', text: 'Connect' }),
      );
    }),
  );
  note.textContent = others.length ? '' : 'No other Orvane Remote computers found on this network.';
  note.hidden = !!others.length;
}

// Only the owner sees who waits for help: the person at this PC, or a device the host trusts,
// which proves its key by signing the host's challenge (the text `auth` signs). The signed
// challenge serves the polls that follow until the host asks for a new one.
let helpProof = null;
async function fetchHelp() {
  const get = () => fetch('/api/support', { cache: 'no-store', headers: helpProof || {} });
  let r = await get();
  if (r.status === 401) {
    const c = await r.json();
    const nonce = String((c && c.nonce) || '');
    const key = await loadDeviceKey();
    const sig = await signChallenge(crypto.subtle, key.priv, String((c && c.host_id) || ''), nonce);
    helpProof = { 'X-Orvane-Key': key.pub, 'X-Orvane-Sig': sig, 'X-Orvane-Nonce': nonce };
    r = await get();
  }
  if (!r.ok) {
    helpProof = null;
    throw new Error(r.statusText);
  }
  return r.json();
}

async function refreshHelp() {
  if (viewer) return;
  const card = $('help-card');
  let callers;
  try {
    callers = await fetchHelp();
  } catch {
    callers = null;
  }
  if (!Array.isArray(callers) || !callers.length) {
    card.hidden = true;
    return;
  }
  $('help-list').replaceChildren(
    ...callers.map((c) => {
      const since = Date.parse(c.since);
      const when = Number.isFinite(since) ? new Date(since).toLocaleTimeString() : '';
      return el(
        'li',
        { class: 'item' },
        el('span', { class: 'dot wait' }),
        el(
          'div',
          { class: 'grow' },
          el('div', { class: 'name', text: String(c.name || '') }),
          el('div', { class: 'muted small', text: 'waiting since ' + when }),
        ),
        el('button', {
          class: 'btn small primary',
          type: 'button',
          text: 'Connect',
          onclick: () => connect('/support/connect?id=' + encodeURIComponent(String(c.id || ''))),
        }),
      );
    }),
  );
  card.hidden = false;
}

// The home page on a controller (Steam Deck game mode).
function startHomeController() {
  const rep = new NavRepeat();
  let prevA = false;
  let prevB = false;
  const loop = () => {
    requestAnimationFrame(loop);
    if (viewer && viewer.conn.pc) return;
    const gp = firstGamepad();
    if (!gp) return;
    const dir = rep.update(navDirection(gp), performance.now());
    const a = !!(gp.buttons[0] && gp.buttons[0].pressed);
    const b = !!(gp.buttons[1] && gp.buttons[1].pressed);
    const scope = ui.messageShown ? $('msg') : $('home');
    const items = [...scope.querySelectorAll('button, a[href], input, select, textarea')].filter(
      (x) => !x.disabled && x.offsetParent !== null && !x.closest('[hidden]'),
    );
    if (dir && items.length) {
      const at = items.indexOf(document.activeElement);
      const next = at < 0 ? (dir > 0 ? 0 : items.length - 1) : Math.min(items.length - 1, Math.max(0, at + dir));
      items[next].focus();
      items[next].scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    }
    if (a && !prevA && items.includes(document.activeElement)) {
      const f = document.activeElement;
      if (f.tagName === 'INPUT' || f.tagName === 'TEXTAREA') f.focus();
      else f.click();
    }
    if (b && !prevB && ui.messageShown) closeMessage();
    prevA = a;
    prevB = b;
  };
  requestAnimationFrame(loop);
}

// =============================================================================================
// The viewer
// =============================================================================================

// ----- The viewer of this page ---------------------------------------------------------------

// The one viewer of the page, or null: its connection and what the page shows of it.
let viewer = null;

// What this page gives the viewer core: its stage, the bar and its hotkeys in pop-ups.
function pageViewer(conn) {
  let v = null;
  v = newViewer(conn, {
    box: $('videos'),
    audio: $('audio'),
    changed: () => updateBar(v),
    toast,
    touchMode,
    keys: (win, c) => wireKeys(win, c),
    showBar,
    barTouch: true,
  });
  return v;
}

// retry: the number of this attempt in a series of reconnects (0: a person clicked Connect).
function connect(path = '/ws', { retry = 0 } = {}) {
  if (viewer) return;
  clearTimeout(ui.retryTimer);
  ui.retryTimer = 0;
  const conn = new Connection(path, {
    url: `wss://${location.host}${path}`,
    identity: {
      key: loadDeviceKey,
      name: deviceName,
      invite: () => ui.invite,
      token: () => storage.get('token', ''),
    },
  });
  const v = pageViewer(conn);
  v.path = path;
  v.retry = retry;
  conn.hostName = ui.hostName;
  conn.view = {
    hostId: (id) => storage.set('hostId', id),
    pair: (error, wrong) => showPairing(v, error === 'wrong code' ? wrongCodeText(error, wrong) : error),
    waiting: () => showWaiting(v),
    ready: () => (v.current = conn.startIndex),
    track: (kind, stream) => showTrack(v, kind, stream),
    open: () => {
      v.live = true;
      startSession(v);
    },
    roster: () => updateBar(v),
    signin: () => $('email').focus(),
    closed: (reason, hadPeer) => endViewer(v, reason, hadPeer),
  };
  viewer = v;
  $('home').hidden = true;
  $('stage').hidden = false;
  document.body.classList.add('viewing');
  showMessage(retry ? 'Reconnecting…' : 'Connecting…', retry ? `Attempt ${retry + 1}` : '', {
    spinner: true,
    buttons: [{ label: 'Cancel', action: () => disconnect() }],
    close: () => disconnect(),
  });
  conn.open();
}

// Ends the viewer's connection (which then calls endViewer), or just resets the page.
function disconnect(reason) {
  if (viewer) viewer.conn.close(reason);
  else endViewer(null, reason, false);
}

function stopRetry() {
  clearTimeout(ui.retryTimer);
  ui.retryTimer = 0;
  hideMessage();
}

function showPairing(v, error) {
  const c = v.conn;
  const field = el('input', {
    id: 'pair-code',
    class: 'field code',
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
    c.sendCode(digits);
    $('msg-text').textContent = 'Checking the code…';
  };
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      pair();
    }
  });
  const extra = el('div', { class: 'stack' }, field);
  if (error) extra.append(el('p', { class: 'error', text: error }));
  const hint = advice(error);
  if (hint) extra.append(el('p', { class: 'hint', text: hint }));
  const controls = `https://localhost:${location.port || '443'}/host.html`;
  showMessage(
    'Pair this device',
    `Type the six-digit code that ${c.hostName || 'the host'} shows: on the host's screen, or in its controls page at ${controls} on that PC. You pair once; next time this browser connects at once.`,
    {
      extra,
      buttons: [
        { label: 'Pair', primary: true, action: pair },
        { label: 'Cancel', action: () => disconnect() },
      ],
      close: () => disconnect(),
    },
  );
  field.focus();
}

function showWaiting(v) {
  const c = v.conn;
  showMessage(
    c.support ? 'Waiting for a Yes' : 'Waiting for approval',
    c.support
      ? 'The person you help sees a question on their screen. They decide whether you may connect.'
      : `The owner of ${c.hostName || 'this computer'} must approve you. This page goes on by itself.`,
    { spinner: true, buttons: [{ label: 'Cancel', action: () => disconnect() }], close: () => disconnect() },
  );
}

// The `ctl` channel is open: the picture, the bar and the viewer's own once-a-second and
// every-frame work, all owned by the connection.
function startSession(v) {
  const c = v.conn;
  hideMessage();
  updateBar(v);
  startViewer(v, refreshStats);
  $('stage').focus();
  showBar();
}

// What the page does when a connection has ended (v null: nothing was connected).
function endViewer(v, reason, hadPeer) {
  if (viewer === v) viewer = null;
  clearViewer(v);
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  $('bar').replaceChildren();
  $('people').hidden = true;
  $('hud').hidden = true;
  $('stage').hidden = true;
  $('home').hidden = false;
  document.body.classList.remove('viewing');
  hideMessage();
  // A session that ran (or a reconnect series) and ended by accident comes back by itself.
  const attempt = v && v.live ? 0 : v ? v.retry : 0;
  const delay = v && (v.live || v.retry) ? retryDelay(reason, attempt) : null;
  if (delay !== null) {
    const path = v.path;
    const again = () => connect(path, { retry: attempt + 1 });
    ui.retryTimer = setTimeout(again, delay);
    showMessage('Reconnecting…', `${reason} — connecting again in ${Math.round(delay / 1000)} s…`, {
      spinner: true,
      buttons: [
        { label: 'Connect now', primary: true, action: again },
        { label: 'Stop', action: () => stopRetry() },
      ],
      close: () => stopRetry(),
    });
  } else if (reason) {
    const hint = advice(reason);
    showMessage(hadPeer ? 'Disconnected' : 'Not connected', reason, {
      extra: hint ? el('p', { class: 'hint', text: hint }) : null,
      buttons: [{ label: 'OK', primary: true, action: hideMessage }],
    });
  }
  if (!ui.invite && location.hash === '#connect') {
    history.replaceState(null, '', location.pathname + location.search);
  }
  refreshHelp();
}

async function toggleFullscreen() {
  try {
    if (document.fullscreenElement) {
      await document.exitFullscreen();
      if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
    } else {
      await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
      // In full screen the browser may hand system keys (Escape, Alt+Tab...) to the page.
      if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock().catch(() => {});
    }
  } catch {
    toast('Full screen is not available here.');
  }
}

function toggleGame(v) {
  v.game = !v.game;
  if (!v.game && document.pointerLockElement) document.exitPointerLock();
  toast(v.game ? 'Game mouse on: click the picture to capture the mouse, Esc to free it.' : 'Game mouse off');
  updateBar(v);
}

function toggleHud(v) {
  storage.set('hud', !storage.get('hud', true));
  refreshStats(v);
  updateBar(v);
}

function toggleTouchMode(v) {
  const mode = touchMode() === 'trackpad' ? 'direct' : 'trackpad';
  storage.set('touchMode', mode);
  if (v.touch) v.touch.mode = mode;
  toast(mode === 'trackpad' ? 'Touch: trackpad' : 'Touch: direct');
  updateBar(v);
}

function touchMode() {
  const m = storage.get('touchMode', '');
  if (m === 'trackpad' || m === 'direct') return m;
  return Math.min(screen.width, screen.height) < 600 ? 'trackpad' : 'direct';
}

function isTouchDevice() {
  return navigator.maxTouchPoints > 0 || matchMedia('(pointer: coarse)').matches;
}

// ----- The bar -------------------------------------------------------------------------------

function barButton(label, title, action, { active = false, cls = '' } = {}) {
  return el('button', {
    type: 'button',
    class: 'bar-btn' + (active ? ' active' : '') + (cls ? ' ' + cls : ''),
    title,
    text: label,
    onclick: (e) => {
      e.stopPropagation();
      action();
      showBar();
    },
  });
}

function updateBar(v) {
  const c = v.conn;
  if (c.closed || !c.ctlOpen) return;
  const bar = $('bar');
  const items = [];
  items.push(el('span', { class: 'bar-host', text: c.hostName || 'Orvane Remote' }));
  const mons = el('span', { class: 'bar-group' });
  c.monitors.forEach((m, i) => {
    const size = `${m.w}×${m.h}`;
    const tip = `Monitor ${i + 1} · ${size}${m.scale ? ' · ' + m.scale + '%' : ''} · Ctrl+Alt+Shift+${i + 1}`;
    const active = v.layout === 'side' || i === v.current || v.popups.has(i);
    mons.append(barButton(String(i + 1), tip, () => switchMonitor(v, i), { active, cls: 'mon' }));
  });
  items.push(mons);
  items.push(el('span', { class: 'bar-sep' }));
  if (c.monitors.length > 1) {
    items.push(barButton('Side by side', 'Every monitor at once · Ctrl+Alt+Shift+S', () => toggleSide(v), { active: v.layout === 'side' }));
    items.push(barButton('My screens', 'Other monitors on your other screens · Ctrl+Alt+Shift+M', () => openMyScreens(v), { active: v.layout === 'multi' }));
  }
  items.push(barButton('Game mouse', 'Capture the mouse for games · Ctrl+Alt+Shift+L', () => toggleGame(v), { active: v.game }));
  items.push(barButton(v.muted ? 'Sound off' : 'Sound on', 'Switch the sound on or off', () => toggleSound(v), { active: !v.muted }));
  if (isTouchDevice()) {
    const mode = touchMode();
    items.push(barButton(mode === 'trackpad' ? 'Trackpad' : 'Direct touch', 'How touch moves the pointer', () => toggleTouchMode(v)));
    items.push(barButton('Keyboard', 'Show the on-screen keyboard', () => openPhoneKeyboard($('kbd'))));
  }
  items.push(barButton('Full screen', 'Full screen · Ctrl+Alt+Shift+F', () => toggleFullscreen(), { active: !!document.fullscreenElement }));
  items.push(barButton('Stats', 'Statistics · Ctrl+Alt+Shift+H', () => toggleHud(v), { active: !!storage.get('hud', true) }));
  items.push(el('span', { class: 'bar-sep' }));
  items.push(barButton(`People ${c.roster.length || 1}`, 'Who is connected', () => togglePeople(v), { active: !$('people').hidden }));
  if (c.perm) items.push(el('span', { class: 'pill perm', text: c.perm, title: permTip(c.perm) }));
  items.push(barButton('Disconnect', 'Disconnect · Ctrl+Alt+Shift+D', () => disconnect(), { cls: 'danger' }));
  bar.replaceChildren(...items);
  if (!$('people').hidden) renderPeople(v);
}

// The permission in words, for the pill's tooltip.
function permTip(perm) {
  const bits = [];
  if (/keyboard \+ mouse/.test(perm)) bits.push('your keyboard, mouse and touch reach the host');
  else bits.push('you see the host; your input does not reach it');
  const pad = /pad (\d+)/.exec(perm);
  if (pad) bits.push(`a controller on this device plays as controller ${pad[1]} there when the host has virtual controllers`);
  return 'You may: ' + perm + ' (' + bits.join('; ') + ')';
}

function togglePeople(v) {
  const p = $('people');
  p.hidden = !p.hidden;
  if (!p.hidden) {
    p.style.top = Math.round($('bar').getBoundingClientRect().bottom + 8) + 'px';
    renderPeople(v);
  }
  updateBar(v);
}

function renderPeople(v) {
  const c = v.conn;
  const list = el('ul', { class: 'list' });
  const roster = c.roster.length ? c.roster : [{ you: true, perm: c.perm }];
  for (const r of roster) {
    list.append(
      el(
        'li',
        { class: 'item' },
        el(
          'div',
          { class: 'grow' },
          el('div', { class: 'name' }, r.you ? 'You' : String(r.name || ''), r.guest ? el('span', { class: 'pill', text: 'guest' }) : null),
          r.email ? el('div', { class: 'muted small', text: String(r.email) }) : null,
          el('div', { class: 'muted small', text: String(r.perm || '') }),
        ),
      ),
    );
  }
  $('people').replaceChildren(el('h3', { text: 'People' }), list);
}

function showBar() {
  const bar = $('bar');
  bar.classList.add('show');
  clearTimeout(ui.barTimer);
  ui.barTimer = setTimeout(() => {
    if ($('people').hidden) bar.classList.remove('show');
  }, 2500);
}

// ----- Input: keyboard -----------------------------------------------------------------------

function onKey(e) {
  const v = viewer;
  if (!v || !v.conn.pc) return;
  if (e.target && e.target.id === 'kbd') return;
  const hk = hotkey(e);
  if (hk) {
    e.preventDefault();
    e.stopPropagation();
    runHotkey(v, hk);
    return;
  }
  if (ui.messageShown) return;
  e.preventDefault();
  v.conn.send('input', { t: 'k', c: e.code, d: e.type === 'keydown' });
}

function runHotkey(v, hk) {
  switch (hk.action) {
    case 'monitor':
      return switchMonitor(v, hk.index);
    case 'side':
      return toggleSide(v);
    case 'multi':
      return openMyScreens(v);
    case 'full':
      return toggleFullscreen();
    case 'game':
      return toggleGame(v);
    case 'hud':
      return toggleHud(v);
    case 'bye':
      return disconnect();
  }
}

// Once per window: the page's own for the page's life, a pop-up's for its connection's.
function wireKeys(win, conn = null) {
  const add = (type, fn, options) =>
    conn ? conn.listen(win, type, fn, options) : win.addEventListener(type, fn, options);
  add('keydown', onKey, { capture: true });
  add('keyup', onKey, { capture: true });
  add('blur', () => {
    if (viewer && viewer.conn.ctlOpen) viewer.conn.send('ctl', { t: 'release' });
  });
}

// The phone keyboard: a hidden field that always holds two no-break spaces, so that a
// backspace always has something to delete.
const CHART_COLORS = ['#4f8cff', '#2fbf71', '#f5a524', '#e5484d', '#a36bff', '#14b8a6'];

async function refreshStats(v) {
  const c = v.conn;
  if (c.closed) return;
  const hud = $('hud');
  const on = !!storage.get('hud', true);
  hud.hidden = !on;
  if (!on || !c.pc) return;
  const read = await collectStats(v);
  if (!read) return;
  const { figures } = read;
  const visible = visibleMonitors(v.layout, v.current, c.monitors.length, [...v.popups.keys()]);
  const num = (x, digits, unit) => (x === null || x === undefined ? '…' : x.toFixed(digits) + unit);
  const lines = [];
  // On a phone the overlay keeps to two short lines, off most of the picture.
  const compact = matchMedia('(max-width: 600px), (max-height: 500px)').matches;
  hud.classList.toggle('compact', compact);
  if (compact) {
    for (const i of visible) {
      const s = v.latency.get(c.streamId(i));
      const med = s ? s.median() : null;
      const f = figures.get(c.streamId(i));
      lines.push(
        `M${i + 1} ${med === null ? '…' : Math.round(med) + ' ms'}` +
          (f && f.width ? ` · ${num(f.fps, 0, ' fps')} · ${num(f.mbit, 1, ' Mbit/s')}` : ''),
      );
    }
    lines.push(`rtt ${num(c.clock.srtt, 1, ' ms')}`);
    $('hud-text').textContent = lines.join('\n');
    return;
  }
  for (const i of visible) {
    const sid = c.streamId(i);
    const s = v.latency.get(sid);
    const med = s ? s.median() : null;
    lines.push(`Monitor ${i + 1}  latency ${med === null ? '…' : Math.round(med) + ' ms'}`);
    const f = figures.get(sid);
    if (f && f.width) {
      lines.push(`  ${f.width}×${f.height}  ${num(f.fps, 0, ' fps')}  ${num(f.mbit, 1, ' Mbit/s')}  lost ${f.lost}`);
      lines.push(
        `  decode ${num(f.decodeMs, 1, ' ms')}  jitter buffer ${num(f.jitterMs, 1, ' ms')}` +
          (f.decoder ? `  ${f.decoder}` : ''),
      );
    }
    lines.push(...wholeLines(med, c.hostAges[i]));
  }
  lines.push(`round trip ${num(c.clock.srtt, 1, ' ms')}`);
  lines.push('latency: host send → your screen;');
  lines.push('capture and encoding add about 3–6 ms');
  $('hud-text').textContent = lines.join('\n');
  drawChart(v, visible);
}

function drawChart(v, visible) {
  const cv = $('hud-chart');
  const dpr = window.devicePixelRatio || 1;
  const W = 260;
  const H = 64;
  if (cv.width !== W * dpr) {
    cv.width = W * dpr;
    cv.height = H * dpr;
  }
  const g = cv.getContext('2d');
  if (!g) return;
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, W, H);
  const series = visible.map((i) => ({ i, v: (v.latency.get(v.conn.streamId(i)) || { values: [] }).values }));
  let top = 20;
  for (const s of series) for (const x of s.v) top = Math.max(top, x);
  top = Math.ceil(top / 10) * 10;
  g.strokeStyle = 'rgba(255,255,255,.15)';
  g.lineWidth = 1;
  g.fillStyle = 'rgba(255,255,255,.55)';
  g.font = '10px ui-monospace, monospace';
  for (const f of [0, 0.5, 1]) {
    const y = Math.round(4 + (H - 8) * f) + 0.5;
    g.beginPath();
    g.moveTo(30, y);
    g.lineTo(W, y);
    g.stroke();
    g.fillText(String(Math.round(top * (1 - f))), 0, y + 3);
  }
  for (const s of series) {
    if (s.v.length < 2) continue;
    g.strokeStyle = CHART_COLORS[s.i % CHART_COLORS.length];
    g.lineWidth = 1.5;
    g.beginPath();
    s.v.forEach((x, k) => {
      const px = 30 + ((W - 30) * k) / 59;
      const y = 4 + (H - 8) * (1 - Math.max(0, x) / top);
      if (k) g.lineTo(px, y);
      else g.moveTo(px, y);
    });
    g.stroke();
  }
}

// =============================================================================================
// Start
// =============================================================================================

function needsHTTPS() {
  document.body.replaceChildren(
    el(
      'main',
      { class: 'column' },
      el(
        'section',
        { class: 'card hero' },
        el('h1', { text: 'Needs HTTPS' }),
        el('p', {
          text: 'This page keeps a device key and must be opened over HTTPS. Open it again with https:// in front of the address.',
        }),
      ),
    ),
  );
}

function start() {
  if (!window.isSecureContext || !window.crypto || !window.crypto.subtle) {
    needsHTTPS();
    return;
  }
  showDeviceName();
  // The default name carries a tag of the device key: make the key now, then show the name.
  loadDeviceKey().then(showDeviceName, () => {});
  preparePhoneKeyboard($('kbd'), () => viewer && viewer.conn);
  startHomeController();
  $('signin-form').addEventListener('submit', (e) => {
    e.preventDefault();
    signIn();
  });
  $('signout-link') && $('signout-link').addEventListener('click', signOut);
  $('connect').addEventListener('click', () => connect('/ws'));
  $('rename').addEventListener('click', (e) => {
    e.preventDefault();
    renameDevice();
  });
  $('msg').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMessage();
    }
  });
  wireKeys(window);
  window.addEventListener('resize', () => viewer && layout(viewer));
  document.addEventListener('pointermove', (e) => {
    if (viewer && e.clientY < 60) showBar();
  });
  document.addEventListener('fullscreenchange', () => viewer && updateBar(viewer));
  $('bar').addEventListener('pointerenter', showBar);

  // The network list leaves this host out by the id /api/info gives: on a first visit the id
  // is not stored yet, so the list waits for it rather than show this host for a moment.
  const info = loadInfo();
  refreshAccount();
  info.then(() => {
    refreshLAN();
    ui.lanTimer = setInterval(refreshLAN, 5000);
  });
  refreshHelp();
  ui.helpTimer = setInterval(refreshHelp, 4000);

  ui.invite = inviteToken(location.hash);
  if (ui.invite) showInvite();
  if (location.hash === '#connect') connect('/ws');
}

// The page's entry is the script element that loads app.js itself; a module imported by
// another page's script has none.
function isPageEntry() {
  if (typeof window === 'undefined' || typeof document === 'undefined') return false;
  return [...document.querySelectorAll('script[type="module"][src]')].some((s) => s.src === import.meta.url);
}

if (isPageEntry()) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}
