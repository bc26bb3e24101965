// app.js: the browser client of an Orvane Remote host (home page and full viewer).
//
// One ES module in four parts, in this order:
//   1. Pure rules: names and messages, geometry, input, gamepad, timing. They touch no browser
//      object, so that `node --test` checks them on the very code the page runs.
//   2. Page helpers and the device key: elements, storage, the message card.
//   3. The home page: this host, the account, the network and help lists; its Connect buttons
//      hand over to the viewer (connect).
//   4. The viewer: `Connection` (socket, peer connection, channels and every timer and
//      listener of one connection, ended by one close) and the page's viewer over it: layouts
//      and the bar, input, statistics.
// The rules and `Connection` are exported. The page starts only where app.js is the page's own
// script (index.html); another page that imports it gets the definitions and nothing else.
//
// Every text that comes from outside (host and device names, roster, e-mail addresses, errors,
// network lists) goes into the page through textContent or text nodes, never as markup.

// =============================================================================================
// Pure rules
// =============================================================================================

// ----- Names and messages --------------------------------------------------------------------

export const SIGN_PREFIX = 'orvane-remote-auth:';
export const NBSP2 = '\u00a0\u00a0';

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

// The digits of a typed pairing code ("123 456" -> "123456").
export function codeDigits(text) {
  return String(text ?? '').replace(/\D+/g, '');
}

// The invitation token of an address fragment, or '' when the fragment is no invitation.
export function inviteToken(hash) {
  const m = /#invite=([0-9a-f]{32})$/.exec(String(hash || ''));
  return m ? m[1] : '';
}

// The user-facing name of a video media type.
export function codecName(mime) {
  const t = String(mime || '').toLowerCase();
  if (t === 'video/h265') return 'HEVC';
  if (t === 'video/av1') return 'AV1';
  if (t === 'video/h264') return 'H.264';
  return String(mime || '').replace(/^video\//i, '');
}

// Whether a host's codec can be shown, given the browser's receive codec list (or null when
// the browser cannot list them; then we try).
export function codecSupported(codec, codecs) {
  if (!codec || !Array.isArray(codecs)) return true;
  const want = String(codec).toLowerCase();
  return codecs.some((c) => String(c && c.mimeType).toLowerCase() === want);
}

export function codecAdvice(codec) {
  return (
    `This browser cannot show ${codecName(codec)} video. ` +
    'On the host page, choose H.264 (works everywhere), then connect again.'
  );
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

// A signalling message: every key except `t` is left out when empty.
export function message(t, fields = {}) {
  const out = { t };
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined || v === null || v === '' || v === 0 || v === false) continue;
    if (Array.isArray(v) && v.length === 0) continue;
    out[k] = v;
  }
  return out;
}

export function signedText(hostId, nonce) {
  return SIGN_PREFIX + hostId + ':' + nonce;
}

export function base64(bytes) {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let bin = '';
  for (let i = 0; i < u8.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

// The public key as standard base64 of its DER SubjectPublicKeyInfo.
export async function publicKeyText(subtle, publicKey) {
  return base64(await subtle.exportKey('spki', publicKey));
}

// WebCrypto's ECDSA signature is already IEEE P1363 (r then s, 32 bytes each): exactly the
// 64 bytes the host expects, so it only needs base64.
export async function signChallenge(subtle, privateKey, hostId, nonce) {
  const data = new TextEncoder().encode(signedText(hostId, nonce));
  const sig = await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, privateKey, data);
  return base64(sig);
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

// ----- Geometry ------------------------------------------------------------------------------

// The rectangle of a picture of vw x vh shown letterboxed (object-fit: contain) in a box.
export function pictureRect(box, vw, vh) {
  if (!(vw > 0 && vh > 0) || !(box.width > 0 && box.height > 0)) return { ...box };
  const s = Math.min(box.width / vw, box.height / vh);
  const width = vw * s;
  const height = vh * s;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

// A client point as a fraction of a picture rectangle (0 = left/top edge, 1 = right/bottom).
export function relativePoint(pic, clientX, clientY) {
  return { x: (clientX - pic.left) / pic.width, y: (clientY - pic.top) / pic.height };
}

export function insidePicture(p) {
  return p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1;
}

// Side by side: every monitor at its desktop position and size, all scaled by one factor so
// that their union fits width x height, centred.
export function sideLayout(monitors, width, height) {
  if (!monitors.length) return [];
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const m of monitors) {
    x0 = Math.min(x0, m.x);
    y0 = Math.min(y0, m.y);
    x1 = Math.max(x1, m.x + m.w);
    y1 = Math.max(y1, m.y + m.h);
  }
  const uw = x1 - x0;
  const uh = y1 - y0;
  const s = uw > 0 && uh > 0 ? Math.min(width / uw, height / uh) : 0;
  const ox = (width - uw * s) / 2;
  const oy = (height - uh * s) / 2;
  return monitors.map((m) => ({
    left: ox + (m.x - x0) * s,
    top: oy + (m.y - y0) * s,
    width: m.w * s,
    height: m.h * s,
  }));
}

// Pinch zoom of the stage: scale s (1 to ZOOM_MAX) and offset tx, ty (client pixels) of a
// width x height box. The point under the fingers' centre stays under it; the picture always
// covers the box, so panning stops at its edges.
export const ZOOM_MAX = 6;
export function zoomStep(z, { scale = 1, cx = 0, cy = 0, dx = 0, dy = 0 }, width, height) {
  const s = Math.min(ZOOM_MAX, Math.max(1, z.s * scale));
  const k = s / z.s;
  let tx = cx - (cx - z.tx) * k + dx;
  let ty = cy - (cy - z.ty) * k + dy;
  tx = Math.min(0, Math.max(width - width * s, tx));
  ty = Math.min(0, Math.max(height - height * s, ty));
  if (s === 1) tx = ty = 0;
  return { s, tx, ty };
}

// The monitor positions a layout shows, distinct, in a stable order.
export function visibleMonitors(layout, current, count, popupMonitors = []) {
  let list;
  if (layout === 'side') list = Array.from({ length: count }, (_, i) => i);
  else if (layout === 'multi') list = [current, ...popupMonitors];
  else list = [current];
  return [...new Set(list)].filter((i) => Number.isInteger(i) && i >= 0 && i < count);
}

// My screens: which host monitor each other local screen shows: the ones after the current
// monitor in order (wrapping round), at most one per screen, never the current one twice.
export function popupMonitors(count, current, otherScreens) {
  const out = [];
  for (let k = 1; k < count && out.length < otherScreens; k++) out.push((current + k) % count);
  return out;
}

// The monitor a viewer starts on: `start` (1-based, clamped) when the host set it, else the
// primary one, else the first.
export function startMonitor(monitors, start) {
  if (!monitors.length) return 0;
  if (start > 0) return Math.min(start, monitors.length) - 1;
  const p = monitors.findIndex((m) => m && m.primary);
  return p >= 0 ? p : 0;
}

// ----- Input ---------------------------------------------------------------------------------

// Wheel amounts in host units (120 = one notch): pixel, line and page deltas.
const WHEEL_SCALE = [1.2, 40, 800];
export function wheelUnits(delta, mode) {
  return Math.round(delta * (WHEEL_SCALE[mode] ?? 1.2)) || 0;
}

// Browser button numbers 0 to 4 pass; anything else counts as the left button.
export function buttonNumber(b) {
  return Number.isInteger(b) && b >= 0 && b <= 4 ? b : 0;
}
// The bit of PointerEvent.buttons that belongs to a button number.
export function buttonBit(b) {
  return [1, 4, 2, 8, 16][buttonNumber(b)];
}

export function round5(v) {
  return Math.round(v * 1e5) / 1e5;
}
export function round3(v) {
  return Math.round((Number(v) || 0) * 1e3) / 1e3;
}
export function clamp01(v) {
  return v < 0 ? 0 : v > 1 ? 1 : v;
}

// The Ctrl+Alt+Shift hotkeys of the viewer; null when the key press is no hotkey.
const HOTKEYS = { KeyS: 'side', KeyM: 'multi', KeyF: 'full', KeyL: 'game', KeyH: 'hud', KeyD: 'bye' };
export function hotkey(e) {
  if (!e || e.type !== 'keydown' || !e.ctrlKey || !e.altKey || !e.shiftKey) return null;
  const d = /^Digit([1-9])$/.exec(e.code || '');
  if (d) return { action: 'monitor', index: Number(d[1]) - 1 };
  return HOTKEYS[e.code] ? { action: HOTKEYS[e.code] } : null;
}

// Touch gestures on a video. Positions are client pixels; `pic` is the picture rectangle.
// The tracker says what to send through out(channel, event) and asks for a vibration through
// vibrate(ms); its clock is the `t` of each call, and the page calls tick(t) when the
// long-press deadline has passed.
export const TOUCH = {
  trackpadGain: 1.8,
  slop: 12,
  tapMs: 280,
  longMs: 550,
  vibrateMs: 20,
  scrollStep: 8,
  scrollGain: -6,
  twoTapSlop: 15,
  twoTapMs: 350,
  pinchSlop: 24,
};

// The trackpad moves the host pointer from where it is (relative moves, `mr`): the finger's
// motion over the picture, times the gain, in the monitor's pixels (`size`).
// Two fingers: a pinch (their distance changes) zooms the view and moving them together pans
// it, through view({scale, cx, cy, dx, dy}) (scale a factor, cx/cy the centre, dx/dy the pan
// in client pixels); while the view is not zoomed (zoomed() false) moving them scrolls.
// barZone(x, y) says whether a point belongs to the bar (the top band, the letterbox): a tap
// there calls bar() instead of clicking.
export class TouchTracker {
  constructor(out, vibrate = () => {}, hooks = {}) {
    this.out = out;
    this.vibrate = vibrate;
    this.hooks = hooks;
    this.mode = 'direct';
    this.m = 0;
    this.size = { w: 1920, h: 1080 };
    this.rest = { x: 0, y: 0 };
    this.cursor = { x: 0.5, y: 0.5 };
    this.pts = new Map();
    this.reset();
  }
  reset() {
    this.pts.clear();
    this.gesture = null; // 'one' or 'two'
    this.t0 = 0;
    this.moved = 0;
    this.long = false;
    this.dragging = false;
    this.deadline = null;
    this.twoT0 = 0;
    this.twoMoved = 0;
    this.acc = 0;
    this.pinch = false;
    this.span = 0;
    this.span0 = 0;
    this.mid = null;
    this.inBar = false;
  }
  spread() {
    const [a, b] = [...this.pts.values()];
    return { d: Math.hypot(a.x - b.x, a.y - b.y), x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
  }
  mm(channel) {
    this.out(channel, { t: 'mm', m: this.m, x: round5(this.cursor.x), y: round5(this.cursor.y) });
  }
  click(b) {
    // On the trackpad the click is where the host pointer is.
    if (this.mode !== 'trackpad') this.mm('input');
    this.out('input', { t: 'mb', b, d: true });
    this.out('input', { t: 'mb', b, d: false });
  }
  point(pic, x, y) {
    const p = relativePoint(pic, x, y);
    return { x: clamp01(p.x), y: clamp01(p.y) };
  }
  down(id, x, y, t, pic) {
    this.pts.set(id, { x, y });
    if (this.pts.size === 1) {
      this.gesture = 'one';
      this.t0 = t;
      this.moved = 0;
      this.long = false;
      this.dragging = false;
      this.deadline = t + TOUCH.longMs;
      this.inBar = !!(this.hooks.barZone && this.hooks.barZone(x, y));
      if (this.mode === 'direct' && !this.inBar) {
        this.cursor = this.point(pic, x, y);
        this.mm('mouse');
      }
      return;
    }
    if (this.gesture !== 'two') {
      // A second finger ends a drag and turns the gesture into scrolling.
      if (this.dragging) this.out('input', { t: 'mb', b: 0, d: false });
      this.dragging = false;
      this.deadline = null;
      this.gesture = 'two';
      this.twoT0 = t;
      this.twoMoved = 0;
      this.acc = 0;
      this.pinch = false;
    }
    if (this.pts.size === 2) {
      const sp = this.spread();
      this.span0 = this.span = sp.d;
      this.mid = sp;
    }
  }
  move(id, x, y, t, pic) {
    const p = this.pts.get(id);
    if (!p) return;
    const dx = x - p.x;
    const dy = y - p.y;
    p.x = x;
    p.y = y;
    if (this.gesture === 'two') {
      const n = this.pts.size || 1;
      this.twoMoved += (Math.abs(dx) + Math.abs(dy)) / n;
      if (this.pts.size === 2 && this.hooks.view) {
        const sp = this.spread();
        if (!this.pinch && Math.abs(sp.d - this.span0) > TOUCH.pinchSlop) this.pinch = true;
        const zoomed = this.hooks.zoomed && this.hooks.zoomed();
        if (this.pinch || zoomed) {
          this.hooks.view({
            scale: this.pinch && this.span > 0 ? sp.d / this.span : 1,
            cx: sp.x,
            cy: sp.y,
            dx: sp.x - this.mid.x,
            dy: sp.y - this.mid.y,
          });
          this.span = sp.d;
          this.mid = sp;
          return;
        }
        this.span = sp.d;
        this.mid = sp;
      }
      this.acc += dy / n;
      if (Math.abs(this.acc) >= TOUCH.scrollStep) {
        this.out('input', { t: 'wh', dx: 0, dy: Math.round(TOUCH.scrollGain * this.acc) });
        this.acc = 0;
      }
      return;
    }
    if (this.gesture !== 'one') return;
    this.moved += Math.abs(dx) + Math.abs(dy);
    if (this.mode === 'trackpad') {
      if (pic.width > 0 && pic.height > 0) {
        // Whole pixels go now; the fractions add up for the next move.
        const fx = this.rest.x + (TOUCH.trackpadGain * dx * this.size.w) / pic.width;
        const fy = this.rest.y + (TOUCH.trackpadGain * dy * this.size.h) / pic.height;
        const ix = Math.trunc(fx);
        const iy = Math.trunc(fy);
        this.rest = { x: fx - ix, y: fy - iy };
        if (ix || iy) this.out('mouse', { t: 'mr', dx: ix, dy: iy });
      }
      return;
    }
    if (!this.dragging && !this.long && this.moved > TOUCH.slop) {
      this.dragging = true;
      this.deadline = null;
      this.out('input', { t: 'mb', b: 0, d: true });
    }
    if (this.dragging) {
      this.cursor = this.point(pic, x, y);
      this.mm('mouse');
    }
  }
  up(id, x, y, t) {
    if (!this.pts.has(id)) return;
    this.pts.delete(id);
    if (this.gesture === 'two') {
      if (this.pts.size === 0) {
        if (this.twoMoved < TOUCH.twoTapSlop && t - this.twoT0 < TOUCH.twoTapMs) this.click(2);
        this.reset();
      }
      return;
    }
    if (this.gesture === 'one') {
      const tap = !this.long && t - this.t0 < TOUCH.tapMs && this.moved < TOUCH.slop;
      if (this.dragging) this.out('input', { t: 'mb', b: 0, d: false });
      else if (tap && this.inBar && this.hooks.bar) this.hooks.bar();
      else if (tap) this.click(0);
    }
    this.reset();
  }
  cancel(id) {
    if (!this.pts.has(id)) return;
    if (this.dragging) this.out('input', { t: 'mb', b: 0, d: false });
    this.reset();
  }
  tick(t) {
    if (this.gesture !== 'one' || this.deadline === null || t < this.deadline) return;
    this.deadline = null;
    if (this.long || this.dragging || this.moved >= TOUCH.slop || this.inBar) return;
    this.long = true;
    this.click(2);
    this.vibrate(TOUCH.vibrateMs);
  }
}

// The phone keyboard field: what one `input` event means for the host. Returns a list of
// input events (the field is reset to two no-break spaces afterwards).
export function phoneInput(inputType, data, composing) {
  if (composing || inputType === 'insertCompositionText') return [];
  if (inputType === 'deleteContentBackward') return keyTap('Backspace');
  if (inputType === 'insertLineBreak' || inputType === 'insertParagraph') return keyTap('Enter');
  if ((inputType === 'insertText' || inputType === 'insertReplacementText') && data) {
    return [{ t: 'txt', s: data }];
  }
  return [];
}
export function keyTap(code) {
  return [
    { t: 'k', c: code, d: true },
    { t: 'k', c: code, d: false },
  ];
}
export const PHONE_KEYS = new Set([
  'Enter',
  'Tab',
  'Escape',
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
]);

// ----- Gamepad -------------------------------------------------------------------------------

// Gamepad state of the standard mapping: bits of pressed buttons 0 to 16, axes 0 to 3, the
// trigger values of buttons 6 and 7; all rounded to 3 decimals. Without a pad all zero.
export function padState(gp) {
  const s = { b: 0, lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0 };
  if (!gp) return s;
  const buttons = gp.buttons || [];
  for (let i = 0; i < 17 && i < buttons.length; i++) {
    const btn = buttons[i];
    if (btn && (btn.pressed || btn === 1)) s.b |= 1 << i;
  }
  const ax = gp.axes || [];
  s.lx = round3(ax[0]);
  s.ly = round3(ax[1]);
  s.rx = round3(ax[2]);
  s.ry = round3(ax[3]);
  s.lt = round3(buttons[6] && buttons[6].value);
  s.rt = round3(buttons[7] && buttons[7].value);
  for (const k of Object.keys(s)) if (Object.is(s[k], -0)) s[k] = 0;
  return s;
}

export function padIdle(s) {
  return !s.b && !s.lx && !s.ly && !s.rx && !s.ry && !s.lt && !s.rt;
}

// The pad channel loses messages by design, so the state is sent when it changes and repeated
// every 50 ms (1 s while everything rests): a lost release never leaves a button held.
export class PadRepeater {
  constructor() {
    this.last = null;
    this.lastAt = -Infinity;
  }
  // The JSON text to send at `now` (ms), or null.
  next(state, now) {
    const text = JSON.stringify(state);
    const every = padIdle(state) ? 1000 : 50;
    if (text !== this.last || now - this.lastAt >= every) {
      this.last = text;
      this.lastAt = now;
      return text;
    }
    return null;
  }
}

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

// ----- Timing --------------------------------------------------------------------------------

// Clock offset (host ms minus local ms) and smoothed round-trip time from ping/pong. A sample
// whose round trip is well above the usual one is a poor clock sample and does not move the
// offset.
export class ClockSync {
  constructor() {
    this.offset = null;
    this.srtt = null;
    this.rtt = null;
  }
  pong(c, h, now) {
    if (typeof c !== 'number' || typeof h !== 'number') return;
    const rtt = now - c;
    if (!(rtt >= 0)) return;
    this.rtt = rtt;
    if (this.srtt === null || rtt < 1.5 * this.srtt) this.offset = h - (c + rtt / 2);
    this.srtt = this.srtt === null ? rtt : 0.8 * this.srtt + 0.2 * rtt;
  }
}

// RTP video timestamps are host milliseconds x 90, cut to 32 bits. The send time is the one of
// the wrap periods (2^32 / 90 ms) nearest to the host's current time.
export const RTP_PERIOD_MS = 2 ** 32 / 90;
export function rtpSendTime(ts, hostNow) {
  const base = (ts >>> 0) / 90;
  const k = Math.round((hostNow - base) / RTP_PERIOD_MS);
  return base + k * RTP_PERIOD_MS;
}
// Latency of a frame shown at local time `shownAt` (ms, performance.now() base).
export function frameLatency(ts, shownAt, offset) {
  const hostNow = shownAt + offset;
  return hostNow - rtpSendTime(ts, hostNow);
}

export function median(values) {
  if (!values.length) return null;
  const v = [...values].sort((a, b) => a - b);
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The last 60 plausible latency samples of one monitor.
export class LatencySamples {
  constructor(size = 60) {
    this.size = size;
    this.values = [];
  }
  push(ms) {
    if (!(ms >= -50 && ms <= 5000)) return false;
    this.values.push(ms);
    if (this.values.length > this.size) this.values.shift();
    return true;
  }
  median() {
    return median(this.values);
  }
}

// The host's `age` message: per monitor position, how long its frames take from the grab to the
// send (ms, or null while that monitor's encoder does not run) and what the encoder gave up to
// keep up ("30 fps"). Anything malformed reads as nothing known.
export function hostAges(m) {
  const mons = m && Array.isArray(m.mons) ? m.mons : [];
  return mons.map((e) => ({
    ms: e && typeof e.ms === 'number' && e.ms >= 0 ? e.ms : null,
    low: e && typeof e.low === 'string' ? e.low : '',
  }));
}

// The overlay lines a monitor gets from the host's part: the whole way, capture to screen
// (the host's grab-to-send age plus what this page measured from the send on), and a word when
// the host had to lower the picture.
export function wholeLines(sendToScreen, host) {
  const lines = [];
  if (!host) return lines;
  if (host.ms !== null && sendToScreen !== null) {
    lines.push(`  capture → your screen ${Math.round(sendToScreen + host.ms)} ms (host ${Math.round(host.ms)} ms)`);
  }
  if (host.low) lines.push(`  lowered to ${host.low}: the host's encoder could not keep up`);
  return lines;
}

// Statistics of one inbound video between two getStats() reports.
export function videoFigures(now, before) {
  const f = {
    width: now.frameWidth || 0,
    height: now.frameHeight || 0,
    fps: now.framesPerSecond ?? null,
    lost: now.packetsLost || 0,
    decoder: now.decoderImplementation || '',
    mbit: null,
    decodeMs: null,
    jitterMs: null,
  };
  if (before) {
    const dt = (now.timestamp - before.timestamp) / 1000;
    if (dt > 0) f.mbit = ((now.bytesReceived - before.bytesReceived) * 8) / dt / 1e6;
    const frames = (now.framesDecoded || 0) - (before.framesDecoded || 0);
    if (frames > 0) {
      f.decodeMs = (((now.totalDecodeTime || 0) - (before.totalDecodeTime || 0)) * 1000) / frames;
      if (f.fps === null && dt > 0) f.fps = frames / dt;
    }
    const emitted = (now.jitterBufferEmittedCount || 0) - (before.jitterBufferEmittedCount || 0);
    if (emitted > 0) {
      f.jitterMs = (((now.jitterBufferDelay || 0) - (before.jitterBufferDelay || 0)) * 1000) / emitted;
    }
  }
  return f;
}

// =============================================================================================
// Page helpers and the device key
// =============================================================================================

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

// Browser storage: keys "ov." + name, JSON values; failures read as the default.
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

// The first connected gamepad, one with the standard mapping before any other.
function firstGamepad() {
  let pads = [];
  try {
    pads = navigator.getGamepads ? Array.from(navigator.getGamepads()) : [];
  } catch {
    pads = [];
  }
  pads = pads.filter((p) => p && p.connected);
  return pads.find((p) => p.mapping === 'standard') || pads[0] || null;
}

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

// ----- The connection ------------------------------------------------------------------------

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

// One connection to a host: the signalling socket, the peer connection with its data channels,
// and every timer, animation frame and listener that exists for them. close(reason) ends all
// of it at once: its timers and frames are cleared and every listener added through listen()
// (or with `signal`) is removed, so nothing of a finished connection runs on beside the next
// one and no callback needs to ask whether its connection is still the current one.
//
// It speaks the host's signalling and control messages itself and touches no page element;
// what a person sees is up to `view`, an object of optional callbacks:
//   hostId(id)               the host's id from `hello`
//   pair(error, wrong)       the host asks for a pairing code (answer with sendCode); wrong:
//                            the wrong codes of this pairing so far
//   waiting()                the host waits until its owner (or the person helped) says yes
//   ready()                  `monitors` and `startIndex` are known
//   track(kind, stream)      a received track; video streams are also kept in `streams`
//   open()                   the `ctl` channel is open: the session runs
//   roster()                 `roster`, `me` or `perm` changed
//   signin()                 the host wants an account (called after close)
//   closed(reason, hadPeer)  the end, once; reason '' when the viewer left by itself
// `identity` gives what `auth` carries: key() (a promise of {priv, pub}), name(), invite() and
// token(). `url` is the signalling WebSocket's address.
export class Connection {
  constructor(path, { url, identity, view = {} } = {}) {
    this.path = path;
    this.support = path.startsWith('/support/');
    this.url = url;
    this.identity = identity;
    this.view = view;
    this.ws = null;
    this.pc = null;
    this.channels = {}; // label -> RTCDataChannel
    this.ctlOpen = false;
    this.closed = false;
    this.hostName = '';
    this.monitors = [];
    this.startIndex = 0;
    this.session = '';
    this.perm = '';
    this.roster = [];
    this.me = null; // this session's roster entry
    this.streams = new Map(); // stream id -> MediaStream (video)
    this.trackStreams = new Map(); // track id or 'mid:' + mid -> stream id
    this.clock = new ClockSync();
    this.hostAges = []; // monitor position -> {ms, low}, from the host's age message
    this.abort = new AbortController();
    this.timers = new Set();
    this.frameRequests = new Set(); // {win, id}
    this.hostError = ''; // the host's last refusal, which the close that follows it explains
    this.wrongCodes = 0;
  }

  // ----- What belongs to the connection

  get signal() {
    return this.abort.signal;
  }
  listen(target, type, fn, options = {}) {
    target.addEventListener(type, fn, { ...options, signal: this.abort.signal });
  }
  after(ms, fn) {
    if (this.closed) return 0;
    const id = setTimeout(() => {
      this.timers.delete(id);
      if (!this.closed) fn();
    }, ms);
    this.timers.add(id);
    return id;
  }
  every(ms, fn) {
    if (this.closed) return 0;
    const id = setInterval(() => {
      if (!this.closed) fn();
    }, ms);
    this.timers.add(id);
    return id;
  }
  cancel(id) {
    if (!id) return;
    clearTimeout(id);
    clearInterval(id);
    this.timers.delete(id);
  }
  // An animation frame of `win` (a pop-up has its own).
  frame(fn, win = globalThis) {
    if (this.closed) return null;
    const req = { win, id: 0 };
    req.id = win.requestAnimationFrame((t) => {
      this.frameRequests.delete(req);
      if (!this.closed) fn(t);
    });
    this.frameRequests.add(req);
    return req;
  }

  // ----- Sending

  send(channel, obj) {
    const ch = this.channels[channel];
    if (!ch || ch.readyState !== 'open') return false;
    try {
      ch.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
      return true;
    } catch {
      return false;
    }
  }
  channelOpen(label) {
    const ch = this.channels[label];
    return !!ch && ch.readyState === 'open';
  }
  sendSignal(obj) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(obj));
  }
  sendCode(digits) {
    this.sendSignal({ t: 'code', code: digits });
  }

  // The stream id of monitor position i ("mon-" and the monitor's id) and the id input
  // events name it by.
  streamId(i) {
    const m = this.monitors[i];
    return 'mon-' + (m && m.id !== undefined ? m.id : i);
  }
  monitorId(i) {
    const m = this.monitors[i];
    return m && Number.isInteger(m.id) ? m.id : i;
  }

  async stats() {
    return this.pc ? this.pc.getStats() : null;
  }

  // ----- Signalling

  async open() {
    try {
      await this.identity.key();
    } catch (e) {
      this.close('This browser cannot keep a device key: ' + errorText(e));
      return;
    }
    if (this.closed) return;
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch {
      this.close('Could not reach the host');
      return;
    }
    this.ws = ws;
    ws.onmessage = (e) => this.onSignal(e.data);
    // The host says why before it closes (the fifth wrong code, for one): that text, not the
    // close, is what the person needs.
    ws.onclose = () =>
      this.close(this.hostError || (this.pc ? 'Connection closed' : 'Could not reach the host'));
  }

  onSignal(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      m = null;
    }
    if (!m || typeof m !== 'object' || Array.isArray(m) || typeof m.t !== 'string') {
      this.close('The host sent a message this page cannot read.');
      return;
    }
    const view = this.view;
    switch (m.t) {
      case 'hello':
        return this.onHello(m);
      case 'pair': {
        const error = m.error ? String(m.error) : '';
        // A wrong code keeps the pairing open; any other text comes just before the close.
        this.hostError = error === 'wrong code' ? '' : error;
        if (error === 'wrong code') this.wrongCodes++;
        return view.pair && view.pair(error, this.wrongCodes);
      }
      case 'ready':
        this.monitors = Array.isArray(m.monitors) ? m.monitors.filter((x) => x && typeof x === 'object') : [];
        this.startIndex = startMonitor(this.monitors, Number(m.start) || 0);
        this.session = String(m.session || '');
        this.perm = String(m.perm || '');
        if (m.host) this.hostName = String(m.host);
        return view.ready && view.ready();
      case 'offer':
        return this.answer(m);
      case 'waiting':
        if (m.host) this.hostName = String(m.host);
        return view.waiting && view.waiting();
      case 'signin':
        this.close('This computer wants to know who you are. Sign in with your email below, then click Join again.');
        return view.signin && view.signin();
      case 'roster':
        this.roster = Array.isArray(m.roster) ? m.roster.filter((x) => x && typeof x === 'object') : [];
        this.me = this.roster.find((r) => r.you) || null;
        if (this.me && this.me.perm) this.perm = String(this.me.perm);
        return view.roster && view.roster();
      case 'error':
        return this.close(String(m.error || 'The host refused the connection.'));
      case 'bye':
        return this.close(String(m.error || 'Session ended'));
      default:
        // Newer hosts may say more; what this page does not know it leaves alone.
        return;
    }
  }

  async onHello(m) {
    if (m.host) this.hostName = String(m.host);
    const hostId = String(m.host_id || '');
    if (hostId && this.view.hostId) this.view.hostId(hostId);
    if (m.codec) {
      let codecs = null;
      try {
        codecs = RTCRtpReceiver.getCapabilities('video').codecs;
      } catch {
        codecs = null;
      }
      if (!codecSupported(m.codec, codecs)) {
        this.close(codecAdvice(m.codec));
        return;
      }
    }
    let key;
    let sig;
    try {
      key = await this.identity.key();
      sig = await signChallenge(crypto.subtle, key.priv, hostId, String(m.nonce || ''));
    } catch (e) {
      this.close('Could not sign in to the host: ' + errorText(e));
      return;
    }
    if (this.closed) return;
    const invite = this.identity.invite();
    this.sendSignal(
      message('auth', {
        key: key.pub,
        sig,
        name: this.identity.name(),
        invite: invite || undefined,
        token: invite ? this.identity.token() || undefined : undefined,
      }),
    );
  }

  // ----- The peer connection

  async answer(m) {
    let pc;
    try {
      pc = new RTCPeerConnection({ iceServers: [] });
    } catch (e) {
      this.close('This browser cannot open a video connection: ' + errorText(e));
      return;
    }
    this.pc = pc;
    pc.ontrack = (e) => this.onTrack(e);
    pc.ondatachannel = (e) => {
      if (this.closed) return;
      const ch = e.channel;
      this.channels[ch.label] = ch;
      if (ch.label === 'ctl') {
        ch.onopen = () => this.onCtlOpen();
        ch.onmessage = (ev) => this.onCtlMessage(ev.data);
        if (ch.readyState === 'open') this.onCtlOpen();
      }
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed') this.close('Connection lost');
    };
    try {
      await pc.setRemoteDescription({ type: 'offer', sdp: String(m.sdp || '') });
      await pc.setLocalDescription(await pc.createAnswer());
    } catch (e) {
      this.close('The host offered a connection this browser cannot use: ' + errorText(e));
      return;
    }
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      let timer = 0;
      const done = () => {
        this.cancel(timer);
        pc.removeEventListener('icegatheringstatechange', check);
        resolve();
      };
      const check = () => pc.iceGatheringState === 'complete' && done();
      timer = this.after(1500, done);
      this.listen(pc, 'icegatheringstatechange', check);
      // An abort listener added with the same signal would be removed before it runs.
      this.abort.signal.addEventListener('abort', done, { once: true });
    });
    if (this.closed) return;
    this.sendSignal({ t: 'answer', sdp: pc.localDescription.sdp });
  }

  onTrack(e) {
    if (this.closed) return;
    const r = e.receiver;
    try {
      if ('jitterBufferTarget' in r) r.jitterBufferTarget = 0;
    } catch {
      /* not adjustable here */
    }
    try {
      r.playoutDelayHint = 0;
    } catch {
      /* not adjustable here */
    }
    let stream = e.streams && e.streams[0];
    let id = stream ? stream.id : '';
    if (!id) {
      // A host that names no stream: video in transceiver order, sound as "audio".
      if (e.track.kind === 'audio') id = 'audio';
      else {
        const videos = this.pc
          .getTransceivers()
          .filter((t) => t.receiver.track && t.receiver.track.kind === 'video');
        const k = videos.indexOf(e.transceiver);
        id = 'mon-' + ((this.monitors[k] || {}).id ?? k);
      }
    }
    if (!stream) stream = new MediaStream([e.track]);
    this.trackStreams.set(e.track.id, id);
    if (e.transceiver && e.transceiver.mid) this.trackStreams.set('mid:' + e.transceiver.mid, id);
    if (e.track.kind !== 'audio') this.streams.set(id, stream);
    if (this.view.track) this.view.track(e.track.kind, stream);
  }

  onCtlOpen() {
    if (this.closed || this.ctlOpen) return;
    this.ctlOpen = true;
    if (this.view.open) this.view.open();
    const ping = () => this.send('ctl', { t: 'ping', c: performance.now() });
    ping();
    this.every(1000, ping);
  }

  onCtlMessage(data) {
    if (this.closed) return;
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    if (m && m.t === 'pong') this.clock.pong(m.c, m.h, performance.now());
    else if (m && m.t === 'age') this.hostAges = hostAges(m);
  }

  // ----- The end

  // Says `bye` when it still can, closes the socket and the peer connection, stops everything
  // the connection started and tells the view, once. Later calls do nothing.
  close(reason = '') {
    if (this.closed) return;
    this.closed = true;
    const hadPeer = !!this.pc;
    this.abort.abort();
    for (const id of this.timers) {
      clearTimeout(id);
      clearInterval(id);
    }
    this.timers.clear();
    for (const req of this.frameRequests) {
      try {
        req.win.cancelAnimationFrame(req.id);
      } catch {
        /* a pop-up that is gone runs no frames */
      }
    }
    this.frameRequests.clear();
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.onmessage = null;
      try {
        if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({ t: 'bye' }));
      } catch {
        /* the socket is gone anyway */
      }
      try {
        this.ws.close();
      } catch {
        /* already closed */
      }
    }
    if (this.pc) {
      try {
        this.pc.close();
      } catch {
        /* already closed */
      }
    }
    this.channels = {};
    this.streams.clear();
    this.roster = [];
    this.me = null;
    if (this.view.closed) this.view.closed(reason, hadPeer);
  }
}

// ----- The viewer of this page ---------------------------------------------------------------

// The one viewer of the page, or null: its connection and what the page shows of it.
let viewer = null;

function newViewer(conn) {
  return {
    conn,
    layout: 'single',
    current: 0,
    game: false,
    muted: false,
    popups: new Map(), // monitor position -> {win, video}
    videos: new Map(), // monitor position -> video element in the page
    latency: new Map(), // stream id -> LatencySamples
    frames: 0,
    stats: new Map(), // inbound id -> previous report
    touch: null,
    pending: null, // coalesced absolute move
    pendingFrame: null,
    pad: new PadRepeater(),
    heldButtons: new Set(),
    zoom: { s: 1, tx: 0, ty: 0 }, // pinch zoom of the page's videos
    live: false, // the session ran (its `ctl` channel opened)
  };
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
  const v = newViewer(conn);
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

function showTrack(v, kind, stream) {
  if (kind === 'audio') {
    const a = $('audio');
    a.srcObject = stream;
    a.muted = v.muted;
    a.play().catch(() => {});
  } else {
    attachStreams(v);
  }
}

// The `ctl` channel is open: the picture, the bar and the viewer's own once-a-second and
// every-frame work, all owned by the connection.
function startSession(v) {
  const c = v.conn;
  hideMessage();
  updateBar(v);
  layout(v);
  subscribe(v);
  c.every(1000, () => refreshStats(v));
  c.frame((t) => padLoop(v, t));
  $('stage').focus();
  showBar();
}

function subscribe(v) {
  const c = v.conn;
  const mons = visibleMonitors(v.layout, v.current, c.monitors.length, [...v.popups.keys()]);
  c.send('ctl', { t: 'sub', mons, audio: !v.muted });
}

// What the page does when a connection has ended (v null: nothing was connected).
function endViewer(v, reason, hadPeer) {
  if (viewer === v) viewer = null;
  if (v) closePopups(v);
  if (document.pointerLockElement) document.exitPointerLock();
  if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  $('videos').replaceChildren();
  $('videos').style.transform = '';
  delete $('videos').dataset.zoom;
  $('bar').replaceChildren();
  $('people').hidden = true;
  $('hud').hidden = true;
  $('audio').srcObject = null;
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

// ----- Layouts -------------------------------------------------------------------------------

function videoFor(v, i) {
  const c = v.conn;
  let video = v.videos.get(i);
  if (!video) {
    video = el('video', { class: 'screen', autoplay: true, playsInline: true, muted: true });
    video.muted = true;
    video.dataset.mon = String(i);
    wireVideo(v, video, i, window);
    v.videos.set(i, video);
    $('videos').append(video);
    watchFrames(v, video, () => c.streamId(i));
  }
  const s = c.streams.get(c.streamId(i));
  if (s && video.srcObject !== s) {
    video.srcObject = s;
    video.play().catch(() => {});
  }
  return video;
}

function attachStreams(v) {
  const c = v.conn;
  if (!c.ctlOpen) return;
  layout(v);
  for (const [i, p] of v.popups) {
    const s = c.streams.get(c.streamId(i));
    if (s && p.video.srcObject !== s) p.video.srcObject = s;
  }
}

function layout(v) {
  const c = v.conn;
  if (c.closed || !c.monitors.length) return;
  const stage = $('videos');
  const W = stage.clientWidth || window.innerWidth;
  const H = stage.clientHeight || window.innerHeight;
  const shown = new Set(v.layout === 'side' ? c.monitors.map((_, i) => i) : [v.current]);
  const rects = v.layout === 'side' ? sideLayout(c.monitors, W, H) : null;
  for (let i = 0; i < c.monitors.length; i++) {
    if (!shown.has(i)) {
      const video = v.videos.get(i);
      if (video) video.hidden = true;
      continue;
    }
    const video = videoFor(v, i);
    video.hidden = false;
    if (rects) {
      const r = rects[i];
      Object.assign(video.style, {
        left: r.left + 'px',
        top: r.top + 'px',
        width: r.width + 'px',
        height: r.height + 'px',
      });
      video.classList.add('tile');
    } else {
      Object.assign(video.style, { left: '0', top: '0', width: '100%', height: '100%' });
      video.classList.remove('tile');
    }
  }
  updateBar(v);
}

// Pinch zoom and two-finger pan: one transform on the videos' box, so that the pictures'
// client rectangles (and with them every pointer position) follow.
function zoomView(v, step) {
  const stage = $('stage');
  v.zoom = zoomStep(v.zoom, step, stage.clientWidth || window.innerWidth, stage.clientHeight || window.innerHeight);
  applyZoom(v);
  if (step.scale !== 1) toast(v.zoom.s > 1 ? `Zoom ${v.zoom.s.toFixed(1)}× · pinch in to go back` : 'Zoom 1×');
}
function applyZoom(v) {
  const box = $('videos');
  const z = v.zoom;
  box.style.transformOrigin = '0 0';
  box.style.transform = z.s > 1 ? `translate(${z.tx}px, ${z.ty}px) scale(${z.s})` : '';
  box.dataset.zoom = z.s.toFixed(2);
}
function resetZoom(v) {
  v.zoom = { s: 1, tx: 0, ty: 0 };
  applyZoom(v);
}

function switchMonitor(v, i) {
  const c = v.conn;
  if (c.closed || i < 0 || i >= c.monitors.length) return;
  v.current = i;
  if (v.layout === 'side') v.layout = 'single';
  resetZoom(v);
  layout(v);
  subscribe(v);
  c.send('ctl', { t: 'key', mons: [i] });
}

function toggleSide(v) {
  resetZoom(v);
  if (v.layout === 'side') v.layout = 'single';
  else {
    closePopups(v);
    v.layout = 'side';
  }
  layout(v);
  subscribe(v);
}

async function openMyScreens(v) {
  const c = v.conn;
  if (v.layout === 'multi' && v.popups.size) {
    closePopups(v);
    v.layout = 'single';
    layout(v);
    subscribe(v);
    return;
  }
  if (!('getScreenDetails' in window)) {
    toast('This browser cannot place windows on other screens. Use Chrome or Edge on a PC.');
    return;
  }
  let details;
  try {
    details = await window.getScreenDetails();
  } catch {
    toast('Allow window management for this page (the icon in the address bar) so that My screens can open windows on your other screens.');
    return;
  }
  if (c.closed) return;
  const others = details.screens.filter((s) => s !== details.currentScreen);
  if (!others.length) {
    toast('Only one screen found on this device.');
    return;
  }
  closePopups(v);
  v.layout = 'multi';
  const plan = popupMonitors(c.monitors.length, v.current, others.length);
  plan.forEach((mi, k) => openPopup(v, mi, others[k]));
  if (!v.popups.size) {
    v.layout = 'single';
    toast('The browser blocked the windows. Allow pop-ups for this page and try again.');
  }
  layout(v);
  subscribe(v);
}

function openPopup(v, i, screen) {
  const c = v.conn;
  const mon = c.monitors[i];
  const features =
    `popup,left=${screen.availLeft},top=${screen.availTop},` + `width=${screen.availWidth},height=${screen.availHeight}`;
  const win = window.open('', 'ov-mon-' + (mon.id ?? i), features);
  if (!win) return;
  const doc = win.document;
  doc.title = `${c.hostName || 'Orvane Remote'} · monitor ${i + 1}`;
  doc.body.replaceChildren();
  Object.assign(doc.documentElement.style, { background: '#000', height: '100%' });
  Object.assign(doc.body.style, { margin: '0', background: '#000', height: '100%', overflow: 'hidden' });
  const video = doc.createElement('video');
  video.autoplay = true;
  video.muted = true;
  video.playsInline = true;
  Object.assign(video.style, {
    position: 'absolute',
    inset: '0',
    width: '100%',
    height: '100%',
    objectFit: 'contain',
    background: '#000',
    touchAction: 'none',
  });
  const tip = doc.createElement('div');
  tip.textContent = 'Click to go full-screen on this monitor';
  Object.assign(tip.style, {
    position: 'absolute',
    top: '16px',
    left: '50%',
    transform: 'translateX(-50%)',
    padding: '8px 14px',
    borderRadius: '999px',
    background: 'rgba(20,22,28,.8)',
    color: '#fff',
    font: '14px system-ui, sans-serif',
    pointerEvents: 'none',
    transition: 'opacity .4s',
  });
  doc.body.append(video, tip);
  const s = c.streams.get(c.streamId(i));
  if (s) video.srcObject = s;
  video.play().catch(() => {});
  video.addEventListener('click', () => {
    if (!doc.fullscreenElement) doc.documentElement.requestFullscreen().catch(() => {});
    tip.style.opacity = '0';
  });
  wireVideo(v, video, i, win);
  wireKeys(win, c);
  v.popups.set(i, { win, video });
  const onGone = () =>
    c.after(100, () => {
      if (!v.popups.has(i) || !win.closed) return;
      v.popups.delete(i);
      if (!v.popups.size && v.layout === 'multi') v.layout = 'single';
      subscribe(v);
      updateBar(v);
    });
  c.listen(win, 'pagehide', onGone);
  const poll = c.every(500, () => {
    if (win.closed) {
      c.cancel(poll);
      onGone();
    }
  });
}

function closePopups(v) {
  for (const p of v.popups.values()) {
    try {
      p.win.close();
    } catch {
      /* already gone */
    }
  }
  v.popups.clear();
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

function toggleSound(v) {
  v.muted = !v.muted;
  $('audio').muted = v.muted;
  if (!v.muted) $('audio').play().catch(() => {});
  subscribe(v);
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
    items.push(barButton('Keyboard', 'Show the on-screen keyboard', () => openPhoneKeyboard()));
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

// ----- Input: mouse, wheel and touch ---------------------------------------------------------

function pictureOf(video) {
  return pictureRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
}

// The video's listeners, its long-press timer and its coalesced move belong to the connection
// and end with it.
function wireVideo(v, video, i, win) {
  const c = v.conn;
  const doc = video.ownerDocument;
  const locked = () => doc.pointerLockElement === video;
  const inPage = win === window;
  const tracker = new TouchTracker(
    (channel, ev) => c.send(channel, ev),
    (ms) => navigator.vibrate && navigator.vibrate(ms),
    {
      // The top band shows the bar, as the mouse does there; so does the letterbox in direct
      // touch, where a tap on no picture clicks nothing. On the trackpad the whole screen is
      // the pad.
      barZone: (x, y) =>
        inPage &&
        (y < 60 || (tracker.mode === 'direct' && !insidePicture(relativePoint(pictureOf(video), x, y)))),
      bar: () => showBar(),
      zoomed: () => inPage && v.zoom.s > 1,
      view: inPage ? (step) => zoomView(v, step) : null,
    },
  );
  tracker.mode = touchMode();
  tracker.m = c.monitorId(i);
  const mon = c.monitors[i] || {};
  if (mon.w > 0 && mon.h > 0) tracker.size = { w: mon.w, h: mon.h };
  if (win === window && !v.touch) v.touch = tracker;
  let longTimer = 0;

  const sendMove = () => {
    v.pendingFrame = null;
    const p = v.pending;
    v.pending = null;
    if (p) c.send('mouse', p);
  };
  const position = (e) => relativePoint(pictureOf(video), e.clientX, e.clientY);
  const press = (e, b, down) => {
    // A press on a letterbox bar is no click on the picture, and its release is dropped too.
    if (!down && !v.heldButtons.has(b)) return;
    if (!locked()) {
      const p = position(e);
      if (down && !insidePicture(p)) return;
      c.send('input', { t: 'mm', m: c.monitorId(i), x: round5(clamp01(p.x)), y: round5(clamp01(p.y)) });
    }
    if (down) v.heldButtons.add(b);
    else v.heldButtons.delete(b);
    c.send('input', { t: 'mb', b, d: down });
    if (down && v.game && !locked()) {
      const req = video.requestPointerLock({ unadjustedMovement: true });
      if (req && req.catch) req.catch(() => video.requestPointerLock());
    }
  };

  c.listen(video, 'pointerdown', (e) => {
    e.preventDefault();
    if (e.pointerType === 'touch') {
      tracker.mode = touchMode();
      tracker.down(e.pointerId, e.clientX, e.clientY, e.timeStamp, pictureOf(video));
      c.cancel(longTimer);
      longTimer = c.after(560, () => tracker.tick(performance.now()));
      return;
    }
    try {
      video.setPointerCapture(e.pointerId);
    } catch {
      /* capture is a nicety */
    }
    if (win.focus) win.focus();
    press(e, buttonNumber(e.button), true);
  });
  c.listen(video, 'pointermove', (e) => {
    if (e.pointerType === 'touch') {
      tracker.move(e.pointerId, e.clientX, e.clientY, e.timeStamp, pictureOf(video));
      return;
    }
    // A second button pressed or released while another is held arrives as a move.
    if (e.button >= 0) {
      const b = buttonNumber(e.button);
      press(e, b, !!(e.buttons & buttonBit(b)));
    }
    if (locked()) {
      const dx = Math.round(e.movementX);
      const dy = Math.round(e.movementY);
      if (dx || dy) c.send('mouse', { t: 'mr', dx, dy });
      return;
    }
    const p = position(e);
    if (!insidePicture(p)) return;
    v.pending = { t: 'mm', m: c.monitorId(i), x: round5(p.x), y: round5(p.y) };
    if (!v.pendingFrame) v.pendingFrame = c.frame(sendMove, win);
  });
  c.listen(video, 'pointerup', (e) => {
    if (e.pointerType === 'touch') {
      c.cancel(longTimer);
      tracker.up(e.pointerId, e.clientX, e.clientY, e.timeStamp);
      return;
    }
    press(e, buttonNumber(e.button), false);
  });
  c.listen(video, 'pointercancel', (e) => {
    if (e.pointerType === 'touch') {
      c.cancel(longTimer);
      tracker.cancel(e.pointerId);
    }
  });
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  // The browser's click after a tap would land on whatever is under the finger by then: the
  // bar that the tap just showed.
  if (inPage) c.listen(video, 'touchend', (e) => e.cancelable && e.preventDefault(), { passive: false });
  c.listen(
    video,
    'wheel',
    (e) => {
      e.preventDefault();
      const dx = wheelUnits(e.deltaX, e.deltaMode);
      const dy = wheelUnits(e.deltaY, e.deltaMode);
      if (dx || dy) c.send('input', { t: 'wh', dx, dy });
    },
    { passive: false },
  );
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
function preparePhoneKeyboard() {
  const f = $('kbd');
  const reset = () => {
    f.value = NBSP2;
    try {
      f.setSelectionRange(NBSP2.length, NBSP2.length);
    } catch {
      /* some input types refuse selections */
    }
  };
  reset();
  let composing = false;
  const out = (events) => {
    if (!viewer) return;
    for (const ev of events) viewer.conn.send('input', ev);
  };
  f.addEventListener('compositionstart', () => (composing = true));
  f.addEventListener('compositionend', (e) => {
    composing = false;
    if (e.data) out([{ t: 'txt', s: e.data }]);
    reset();
  });
  f.addEventListener('input', (e) => {
    out(phoneInput(e.inputType, e.data, composing || e.isComposing));
    if (!composing) reset();
  });
  f.addEventListener('keydown', (e) => {
    if (PHONE_KEYS.has(e.key) && !e.isComposing) {
      e.preventDefault();
      out(keyTap(e.key));
    }
  });
  f.addEventListener('focus', reset);
}

function openPhoneKeyboard() {
  const f = $('kbd');
  f.value = NBSP2;
  f.focus();
}

// ----- Input: gamepad ------------------------------------------------------------------------

// Every animation frame of the connection (the frames end with it).
function padLoop(v, t) {
  const c = v.conn;
  if (!c.pc || c.pc.connectionState === 'closed') return;
  if (c.channelOpen('pad') && c.me && c.me.pad > 0) {
    const text = v.pad.next(padState(firstGamepad()), t);
    if (text) c.send('pad', text);
  }
  c.frame((tt) => padLoop(v, tt));
}

// ----- Statistics ----------------------------------------------------------------------------

function watchFrames(v, video, sid) {
  if (!video.requestVideoFrameCallback) return;
  const c = v.conn;
  const cb = (now, md) => {
    if (c.closed) return;
    v.frames++;
    if (md && typeof md.rtpTimestamp === 'number' && c.clock.offset !== null) {
      const id = sid();
      let s = v.latency.get(id);
      if (!s) v.latency.set(id, (s = new LatencySamples()));
      s.push(frameLatency(md.rtpTimestamp, md.expectedDisplayTime || now, c.clock.offset));
    }
    video.requestVideoFrameCallback(cb);
  };
  video.requestVideoFrameCallback(cb);
}

const CHART_COLORS = ['#4f8cff', '#2fbf71', '#f5a524', '#e5484d', '#a36bff', '#14b8a6'];

async function refreshStats(v) {
  const c = v.conn;
  if (c.closed) return;
  const hud = $('hud');
  const on = !!storage.get('hud', true);
  hud.hidden = !on;
  if (!on || !c.pc) return;
  let report;
  try {
    report = await c.stats();
  } catch {
    return;
  }
  if (c.closed || !report) return;
  const visible = visibleMonitors(v.layout, v.current, c.monitors.length, [...v.popups.keys()]);
  const figures = new Map();
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    const before = v.stats.get(s.id);
    v.stats.set(s.id, s);
    const sid = c.trackStreams.get('mid:' + s.mid) || c.trackStreams.get(s.trackIdentifier) || '';
    if (sid) figures.set(sid, videoFigures(s, before));
  });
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
  preparePhoneKeyboard();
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
