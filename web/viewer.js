// viewer.js: the viewer core that both viewer pages share: the host's browser client (app.js)
// and the viewer application's window (stream.js, which the application serves beside its own
// files from this very file).
//
// Two parts, in this order:
//   1. Pure rules: messages, geometry, input, gamepad, timing and statistics. They touch no
//      browser object, so that `node --test` checks them on the very code the pages run.
//   2. The viewer over one connection: `Connection` (socket, peer connection, channels and every
//      timer and listener of one connection, ended by one close), and the parts of a viewer on a
//      page that do not depend on which page it is: the layouts and pop-up windows, mouse, wheel
//      and touch on the videos, the phone keyboard, the gamepad loop and the statistics.
// What differs between the pages (their bar or menu, hotkeys, where preferences live, the
// socket's address, who signs the challenge, the texts) comes in as options and hooks.
//
// Every text that comes from outside goes into the page through textContent or text nodes,
// never as markup.

// =============================================================================================
// Pure rules
// =============================================================================================

// ----- Names and messages --------------------------------------------------------------------

export const SIGN_PREFIX = 'orvane-remote-auth:';
export const NBSP2 = '\u00a0\u00a0';

// The digits of a typed pairing code ("123 456" -> "123456").
export function codeDigits(text) {
  return String(text ?? '').replace(/\D+/g, '');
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

// Whether the media goes through a TURN relay: the nominated, succeeded candidate pair's local
// candidate is of type relay. `stats` are the entries of one getStats() report.
export function relayed(stats) {
  const byId = new Map();
  for (const s of stats) if (s && s.id) byId.set(s.id, s);
  for (const s of stats) {
    if (!s || s.type !== 'candidate-pair' || !s.nominated || s.state !== 'succeeded') continue;
    const local = byId.get(s.localCandidateId);
    if (local && local.candidateType === 'relay') return true;
  }
  return false;
}

// ----- The application's window --------------------------------------------------------------

// What a key event means in the application's viewer (its menu instead of a bar, the window's
// own full screen): {action} with "menu", "window" or "bye" (Ctrl+Shift), "monitor" with
// `index` or "side" (Ctrl+Alt+Shift), "close" (Escape closes the open menu), "none" (nothing
// is sent) or "send" (the key goes to the host). `menu`: the menu is open; `card`: a message
// card is shown.
const WINDOW_KEYS = { KeyM: 'menu', KeyW: 'window', KeyQ: 'bye' };
export function streamKey(e, { menu = false, card = false } = {}) {
  const down = e && e.type === 'keydown';
  if (down && e.ctrlKey && e.shiftKey && !e.altKey && WINDOW_KEYS[e.code]) {
    return { action: WINDOW_KEYS[e.code] };
  }
  if (down && e.ctrlKey && e.shiftKey && e.altKey) {
    const d = /^Digit([1-9])$/.exec(e.code || '');
    if (d) return { action: 'monitor', index: Number(d[1]) - 1 };
    if (e.code === 'KeyS') return { action: 'side' };
  }
  if (menu) return { action: down && e.code === 'Escape' ? 'close' : 'none' };
  if (card) return { action: 'none' };
  return { action: 'send' };
}

// Dropped files go in pieces of 64 KiB; above 8 MiB waiting in the channel the sender waits
// until less than 1 MiB is left; a file above 4 GiB is refused.
export const FILE_MAX = 4 * 1024 ** 3;
export const FILE_CHUNK = 64 * 1024;
export const FILE_HIGH = 8 * 1024 * 1024;
export const FILE_LOW = 1024 * 1024;
// The byte ranges [start, end) of a file's pieces, in order.
export function* fileChunks(size) {
  for (let at = 0; at < size; at += FILE_CHUNK) yield [at, Math.min(size, at + FILE_CHUNK)];
}

// The three lines of the application's statistics overlay. `st`: lat, rtt (ms), relay, fps,
// w, h, mbit, enc, dec (ms), lost; what is not known yet reads as "…", except the encoding
// time, which only peers that measure it send: without it the line leaves it out.
export function overlayLines(st) {
  const n = (x, digits = 0) => (typeof x === 'number' && Number.isFinite(x) ? x.toFixed(digits) : '…');
  return [
    `${n(st.lat)} ms latency · network ${n(st.rtt)} ms` + (st.relay ? ' (relay)' : ''),
    `${n(st.fps)} fps · ${st.w && st.h ? `${st.w}×${st.h}` : '…'} · ${n(st.mbit, 1)} Mbit/s`,
    (typeof st.enc === 'number' ? `encode ${n(st.enc, 1)} ms · ` : '') + `decode ${n(st.dec, 1)} ms · lost ${n(st.lost)}`,
  ];
}

// =============================================================================================
// The viewer over one connection
// =============================================================================================

// An element with properties, listeners (on...) and children; text goes in as text.
export function el(tag, props = {}, ...children) {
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

// The first connected gamepad, one with the standard mapping before any other.
export function firstGamepad() {
  let pads = [];
  try {
    pads = navigator.getGamepads ? Array.from(navigator.getGamepads()) : [];
  } catch {
    pads = [];
  }
  pads = pads.filter((p) => p && p.connected);
  return pads.find((p) => p.mapping === 'standard') || pads[0] || null;
}

// ----- The connection ------------------------------------------------------------------------

export function errorText(e) {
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
//   ctl(m)                   a control message the connection itself does not handle
// `identity` gives what `auth` carries: key() (a promise of {priv, pub}), name(), invite() and
// token(). Without one the connection signs nothing: its `auth` is the bare message, which the
// application's bridge completes with the device's key and signature. `url` is the signalling
// WebSocket's address. `texts` replaces the ends' texts (TEXTS). `vsync` asks the receivers for
// a small buffer (smooth playback) instead of none (lowest latency).
export const TEXTS = {
  closed: 'Connection closed',
  unreachable: () => 'Could not reach the host',
  lost: 'Connection lost',
  signin: 'This computer wants to know who you are. Sign in with your email below, then click Join again.',
  ended: 'Session ended',
  codec: (codec) => codecAdvice(codec),
};
export const VSYNC_BUFFER_MS = 40;
export class Connection {
  constructor(path, { url, identity = null, view = {}, texts = {}, vsync = false } = {}) {
    this.path = path;
    this.support = path.startsWith('/support/');
    this.url = url;
    this.identity = identity;
    this.view = view;
    this.texts = { ...TEXTS, ...texts };
    this.vsync = vsync;
    this.iceServers = []; // the STUN/TURN servers a bridge passed on for this connection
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
    if (this.identity) {
      try {
        await this.identity.key();
      } catch (e) {
        this.close('This browser cannot keep a device key: ' + errorText(e));
        return;
      }
    }
    if (this.closed) return;
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch {
      this.close(this.texts.unreachable(this.hostName));
      return;
    }
    this.ws = ws;
    ws.onmessage = (e) => this.onSignal(e.data);
    // The host says why before it closes (the fifth wrong code, for one): that text, not the
    // close, is what the person needs.
    ws.onclose = () =>
      this.close(this.hostError || (this.pc ? this.texts.closed : this.texts.unreachable(this.hostName)));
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
      case 'ice':
        this.iceServers = Array.isArray(m.servers) ? m.servers.filter((s) => s && typeof s === 'object') : [];
        return;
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
        this.close(this.texts.signin);
        return view.signin && view.signin();
      case 'roster':
        this.roster = Array.isArray(m.roster) ? m.roster.filter((x) => x && typeof x === 'object') : [];
        this.me = this.roster.find((r) => r.you) || null;
        if (this.me && this.me.perm) this.perm = String(this.me.perm);
        return view.roster && view.roster();
      case 'error':
        return this.close(String(m.error || 'The host refused the connection.'));
      case 'bye':
        return this.close(String(m.error || this.texts.ended));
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
        this.close(this.texts.codec(m.codec, this.hostName));
        return;
      }
    }
    if (!this.identity) {
      this.sendSignal({ t: 'auth' });
      return;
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
      pc = new RTCPeerConnection({ iceServers: this.iceServers });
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
      if (pc.connectionState === 'failed') this.close(this.texts.lost);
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
      // Relay candidates take longer to gather than the host's own address.
      timer = this.after(this.iceServers.length ? 2500 : 1500, done);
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
    const buffer = this.vsync ? VSYNC_BUFFER_MS : 0;
    try {
      if ('jitterBufferTarget' in r) r.jitterBufferTarget = buffer;
    } catch {
      /* not adjustable here */
    }
    try {
      r.playoutDelayHint = buffer / 1000;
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
    if (!m || typeof m !== 'object') return;
    if (m.t === 'pong') this.clock.pong(m.c, m.h, performance.now());
    else if (m.t === 'age') this.hostAges = hostAges(m);
    else if (this.view.ctl) this.view.ctl(m);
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

// ----- A viewer on a page --------------------------------------------------------------------

// What a page gives the viewer core (`ui` of newViewer); every hook is optional but `box`:
//   box                 the element that holds the page's videos (the stage's size)
//   audio               the audio element that plays the host's sound
//   changed()           the layout, the pop-ups or the sound changed: redraw the bar or menu
//   toast(text)         a short message
//   touchMode()         "trackpad" or "direct"
//   keys(win, conn)     wire the page's keyboard handling into a pop-up window
//   pressGate()         true when a press on a video only closes something of the page (it is
//                       then not sent)
//   pads()              false when the gamepad must not be sent
//   showBar()           the bar's top band and letterbox on touch (the browser client's bar):
//   barTouch            true when a tap there shows the bar instead of clicking
//   vibrate             false for no vibration on a long press
//   popupTip            the tip a pop-up of My screens shows ('' for none)
//   screenTexts         {none, denied, one, blocked}: why My screens cannot open
export const SCREEN_TEXTS = {
  none: 'This browser cannot place windows on other screens. Use Chrome or Edge on a PC.',
  denied:
    'Allow window management for this page (the icon in the address bar) so that My screens can open windows on your other screens.',
  one: 'Only one screen found on this device.',
  blocked: 'The browser blocked the windows. Allow pop-ups for this page and try again.',
};
export function newViewer(conn, ui) {
  return {
    conn,
    ui: {
      changed: () => {},
      toast: () => {},
      touchMode: () => 'direct',
      keys: () => {},
      pressGate: () => false,
      pads: () => true,
      showBar: () => {},
      barTouch: false,
      vibrate: true,
      popupTip: 'Click to go full-screen on this monitor',
      ...ui,
      screenTexts: { ...SCREEN_TEXTS, ...(ui.screenTexts || {}) },
    },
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

// The visible monitors to the host: `sub` after every layout change, sound toggle and closed
// pop-up.
export function subscribe(v) {
  const c = v.conn;
  const mons = visibleMonitors(v.layout, v.current, c.monitors.length, [...v.popups.keys()]);
  c.send('ctl', { t: 'sub', mons, audio: !v.muted });
}

// What the session starts when its `ctl` channel opens, beside the page's own: the subscription,
// the statistics every second and the gamepad loop, all owned by the connection.
export function startViewer(v, refreshStats) {
  const c = v.conn;
  layout(v);
  subscribe(v);
  if (refreshStats) c.every(1000, () => refreshStats(v));
  c.frame((t) => padLoop(v, t));
}

// A received track: the sound into the audio element, the videos into the layout.
export function showTrack(v, kind, stream) {
  if (kind === 'audio') {
    const a = v.ui.audio;
    if (!a) return;
    a.srcObject = stream;
    a.muted = v.muted;
    a.play().catch(() => {});
  } else {
    attachStreams(v);
  }
}

// What is left of a viewer on the page once its connection ended: no pop-up, pointer lock or
// keyboard lock, no video and no sound.
export function clearViewer(v) {
  if (v) closePopups(v);
  if (document.pointerLockElement) document.exitPointerLock();
  if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
  if (v) {
    v.ui.box.replaceChildren();
    v.ui.box.style.transform = '';
    delete v.ui.box.dataset.zoom;
    if (v.ui.audio) v.ui.audio.srcObject = null;
    v.videos.clear();
    v.latency.clear();
    v.stats.clear();
    v.frames = 0;
  }
}

// ----- Layouts -------------------------------------------------------------------------------

export function videoFor(v, i) {
  const c = v.conn;
  let video = v.videos.get(i);
  if (!video) {
    video = el('video', { class: 'screen', autoplay: true, playsInline: true, muted: true });
    video.muted = true;
    video.dataset.mon = String(i);
    wireVideo(v, video, i, window);
    v.videos.set(i, video);
    v.ui.box.append(video);
    watchFrames(v, video, () => c.streamId(i));
  }
  const s = c.streams.get(c.streamId(i));
  if (s && video.srcObject !== s) {
    video.srcObject = s;
    video.play().catch(() => {});
  }
  return video;
}

export function attachStreams(v) {
  const c = v.conn;
  if (!c.ctlOpen) return;
  layout(v);
  for (const [i, p] of v.popups) {
    const s = c.streams.get(c.streamId(i));
    if (s && p.video.srcObject !== s) p.video.srcObject = s;
  }
}

export function layout(v) {
  const c = v.conn;
  if (c.closed || !c.monitors.length) return;
  const stage = v.ui.box;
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
  v.ui.changed();
}

// Pinch zoom and two-finger pan: one transform on the videos' box, so that the pictures'
// client rectangles (and with them every pointer position) follow.
function zoomView(v, step) {
  const stage = v.ui.box;
  v.zoom = zoomStep(v.zoom, step, stage.clientWidth || window.innerWidth, stage.clientHeight || window.innerHeight);
  applyZoom(v);
  if (step.scale !== 1) v.ui.toast(v.zoom.s > 1 ? `Zoom ${v.zoom.s.toFixed(1)}× · pinch in to go back` : 'Zoom 1×');
}
function applyZoom(v) {
  const box = v.ui.box;
  const z = v.zoom;
  box.style.transformOrigin = '0 0';
  box.style.transform = z.s > 1 ? `translate(${z.tx}px, ${z.ty}px) scale(${z.s})` : '';
  box.dataset.zoom = z.s.toFixed(2);
}
function resetZoom(v) {
  v.zoom = { s: 1, tx: 0, ty: 0 };
  applyZoom(v);
}

export function switchMonitor(v, i) {
  const c = v.conn;
  if (c.closed || i < 0 || i >= c.monitors.length) return;
  v.current = i;
  if (v.layout === 'side') v.layout = 'single';
  resetZoom(v);
  layout(v);
  subscribe(v);
  c.send('ctl', { t: 'key', mons: [i] });
}

export function toggleSide(v) {
  resetZoom(v);
  if (v.layout === 'side') v.layout = 'single';
  else {
    closePopups(v);
    v.layout = 'side';
  }
  layout(v);
  subscribe(v);
}

export async function openMyScreens(v) {
  const c = v.conn;
  if (v.layout === 'multi' && v.popups.size) {
    closePopups(v);
    v.layout = 'single';
    layout(v);
    subscribe(v);
    return;
  }
  if (!('getScreenDetails' in window)) {
    v.ui.toast(v.ui.screenTexts.none);
    return;
  }
  let details;
  try {
    details = await window.getScreenDetails();
  } catch {
    v.ui.toast(v.ui.screenTexts.denied);
    return;
  }
  if (c.closed) return;
  const others = details.screens.filter((s) => s !== details.currentScreen);
  if (!others.length) {
    v.ui.toast(v.ui.screenTexts.one);
    return;
  }
  closePopups(v);
  v.layout = 'multi';
  const plan = popupMonitors(c.monitors.length, v.current, others.length);
  plan.forEach((mi, k) => openPopup(v, mi, others[k]));
  if (!v.popups.size) {
    v.layout = 'single';
    v.ui.toast(v.ui.screenTexts.blocked);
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
  tip.textContent = v.ui.popupTip;
  tip.hidden = !v.ui.popupTip;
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
  v.ui.keys(win, c);
  v.popups.set(i, { win, video });
  const onGone = () =>
    c.after(100, () => {
      if (!v.popups.has(i) || !win.closed) return;
      v.popups.delete(i);
      if (!v.popups.size && v.layout === 'multi') v.layout = 'single';
      subscribe(v);
      v.ui.changed();
    });
  c.listen(win, 'pagehide', onGone);
  const poll = c.every(500, () => {
    if (win.closed) {
      c.cancel(poll);
      onGone();
    }
  });
}

export function closePopups(v) {
  for (const p of v.popups.values()) {
    try {
      p.win.close();
    } catch {
      /* already gone */
    }
  }
  v.popups.clear();
}

export function toggleSound(v) {
  v.muted = !v.muted;
  v.ui.audio.muted = v.muted;
  if (!v.muted) v.ui.audio.play().catch(() => {});
  subscribe(v);
  v.ui.changed();
}

// ----- Input: mouse, wheel and touch ---------------------------------------------------------

function pictureOf(video) {
  return pictureRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
}

// The video's listeners, its long-press timer and its coalesced move belong to the connection
// and end with it.
export function wireVideo(v, video, i, win) {
  const c = v.conn;
  const doc = video.ownerDocument;
  const locked = () => doc.pointerLockElement === video;
  const inPage = win === window;
  const tracker = new TouchTracker(
    (channel, ev) => c.send(channel, ev),
    (ms) => v.ui.vibrate && navigator.vibrate && navigator.vibrate(ms),
    {
      // The top band shows the bar, as the mouse does there; so does the letterbox in direct
      // touch, where a tap on no picture clicks nothing. On the trackpad the whole screen is
      // the pad.
      barZone: (x, y) =>
        v.ui.barTouch &&
        inPage &&
        (y < 60 || (tracker.mode === 'direct' && !insidePicture(relativePoint(pictureOf(video), x, y)))),
      bar: () => v.ui.showBar(),
      zoomed: () => inPage && v.zoom.s > 1,
      view: inPage ? (step) => zoomView(v, step) : null,
    },
  );
  tracker.mode = v.ui.touchMode();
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
    if (v.ui.pressGate()) return;
    if (e.pointerType === 'touch') {
      tracker.mode = v.ui.touchMode();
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

// ----- Input: the phone keyboard ------------------------------------------------------------

// A hidden field that always holds two no-break spaces, so that a backspace always has
// something to delete. conn() is the connection to type into, or null; `keys` are the keys
// that go as a press and release when pressed in the field.
export function preparePhoneKeyboard(f, conn, keys = PHONE_KEYS) {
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
    const c = conn();
    if (!c) return;
    for (const ev of events) c.send('input', ev);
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
    if (keys.has(e.key) && !e.isComposing) {
      e.preventDefault();
      out(keyTap(e.key));
    }
  });
  f.addEventListener('focus', reset);
}

export function openPhoneKeyboard(f) {
  f.value = NBSP2;
  f.focus();
}

// ----- Input: gamepad ------------------------------------------------------------------------

// Every animation frame of the connection (the frames end with it).
export function padLoop(v, t) {
  const c = v.conn;
  if (!c.pc || c.pc.connectionState === 'closed') return;
  if (c.channelOpen('pad') && c.me && c.me.pad > 0 && v.ui.pads()) {
    const text = v.pad.next(padState(firstGamepad()), t);
    if (text) c.send('pad', text);
  }
  c.frame((tt) => padLoop(v, tt));
}

// ----- Statistics ----------------------------------------------------------------------------

export function watchFrames(v, video, sid) {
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

// One reading of the peer connection's statistics: the figures of each inbound video by stream
// id (videoFigures against the reading before) and the relay flag. null when there is nothing
// to read.
export async function collectStats(v) {
  const c = v.conn;
  if (c.closed || !c.pc) return null;
  let report;
  try {
    report = await c.stats();
  } catch {
    return null;
  }
  if (c.closed || !report) return null;
  const figures = new Map();
  const all = [];
  report.forEach((s) => {
    all.push(s);
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    const before = v.stats.get(s.id);
    v.stats.set(s.id, s);
    const sid = c.trackStreams.get('mid:' + s.mid) || c.trackStreams.get(s.trackIdentifier) || '';
    if (sid) figures.set(sid, videoFigures(s, before));
  });
  return { figures, relay: relayed(all) };
}
