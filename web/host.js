// host.js: the host controls page (host.html), for the person at the host PC.
//
// The page reads GET /api/admin/state every 1.5 s and draws each card from it; every control is
// a POST /api/admin/<action> with the header X-Orvane: 1 and a JSON body, followed by a fresh
// read. The admin API answers only on this PC, so the page works only in a browser here.
//
// Two parts: pure rules (texts, the free gamepad slot, the settings a form changes), exported
// so that `node --test` checks them on the very code the page runs; then the page itself, which
// starts only where host.js is the page's own script.
//
// This page can run every admin action, so a script smuggled into it would own the host: every
// text from outside (device, guest and pairing names, e-mail addresses, addresses, invite notes,
// package names, log lines, error texts) goes in through textContent or text nodes, never as
// markup.

// =============================================================================================
// Pure rules
// =============================================================================================

export const POLL_MS = 1500;
export const PAD_SLOTS = 4;

// A pairing code as two groups of three digits ("012345" -> "012 345"). The code is text from
// end to end: as a number its leading zero would be lost.
export function pairCodeText(code) {
  const c = String(code ?? '');
  return c.length === 6 ? c.slice(0, 3) + ' ' + c.slice(3) : c;
}

// The first 32 hexadecimal digits of the certificate fingerprint in groups of four.
export function fingerprintText(fp) {
  const hex = String(fp ?? '').replace(/[^0-9a-fA-F]/g, '').slice(0, 32);
  return (hex.match(/.{1,4}/g) || []).join(' ');
}

// The lowest gamepad slot 1 to 4 that no session holds, or 0 when all four are held.
export function freePad(sessions) {
  const held = new Set((Array.isArray(sessions) ? sessions : []).map((s) => Number(s && s.Pad)));
  for (let slot = 1; slot <= PAD_SLOTS; slot++) if (!held.has(slot)) return slot;
  return 0;
}

// The monitors a session watches, numbered from 1 as a person counts them.
export function watchedText(monitors) {
  if (!Array.isArray(monitors) || monitors.length === 0) return 'no monitor yet';
  return (monitors.length === 1 ? 'monitor ' : 'monitors ') + monitors.map((m) => Number(m) + 1).join(', ');
}

// "Monitor 1 · main · 1920 × 1080 · 100 % · <adapter>".
export function monitorText(m) {
  const bits = ['Monitor ' + (Number(m.id) + 1)];
  if (m.primary) bits.push('main');
  bits.push(`${m.w} × ${m.h}`, `${m.scale} %`);
  if (m.gpu) bits.push(String(m.gpu));
  return bits.join(' · ');
}

// The HTTPS address viewers open for a LAN address (IPv6 in brackets).
export function addressURL(addr, port) {
  const a = String(addr ?? '');
  const host = a.includes(':') && !a.startsWith('[') ? `[${a}]` : a;
  return `https://${host}:${port}/`;
}

// What the mode means, naming the gate addresses that only the remote mode admits.
export function modeText(mode, gates) {
  const list = (Array.isArray(gates) ? gates : []).map(String).filter(Boolean);
  const gate = list.length ? ` (${list.join(', ')})` : '';
  if (mode === 'remote') {
    return (
      `Remote: devices on this PC's networks, your tunnel gateway${gate} and the shared range ` +
      '100.64.0.0/10 may connect, and your account can reach this PC from away.'
    );
  }
  return (
    "Local-only: only devices on this PC's own networks may connect; the tunnel gateway" +
    `${gate} is refused and the sign-in service is not used.`
  );
}

// The keys of a settings change: only the values that differ from the host's, so that a save
// never puts back a value someone else changed meanwhile. `form` holds the fields as typed
// (texts and booleans); a field left empty is no change. Bandwidth is typed in Mbit/s.
export function settingsChange(form, state) {
  const out = {};
  const num = (v) => (v === '' || v === undefined || v === null ? null : Number(v));
  const put = (key, value, current) => {
    if (value === null || Number.isNaN(value)) return;
    if (value !== current) out[key] = value;
  };
  const mbit = num(form.bitrate);
  put('bitrate_kbps', mbit === null ? null : Math.round(mbit * 1000), state.bitrate_kbps);
  put('fps', num(form.fps), state.fps);
  put('max_height', num(form.max_height), state.max_height);
  put('start_monitor', num(form.start_monitor), state.start_monitor);
  if (form.encoder) put('encoder', String(form.encoder), state.encoder || 'auto');
  put('no_audio', !!form.no_audio, !!state.no_audio);
  put('show_bar', !!form.show_bar, !!state.show_bar);
  put('port', num(form.port), state.port);
  put('udp_from', num(form.udp_from), Array.isArray(state.udp_ports) ? state.udp_ports[0] : undefined);
  return out;
}

// A time as the person reads it: the time of day today, else the date and time.
export function timeText(iso, now = new Date()) {
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return '';
  const sameDay = t.toDateString() === now.toDateString();
  return sameDay
    ? t.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
    : t.toLocaleString([], { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
}

export const CODECS = { h264: 'H.264', hevc: 'HEVC', av1: 'AV1' };
const MEDIA_CODECS = { 'video/h264': 'H.264', 'video/h265': 'HEVC', 'video/av1': 'AV1' };
export function runningCodecText(mime) {
  return MEDIA_CODECS[String(mime || '').toLowerCase()] || String(mime || '');
}

// The package a person downloads: support.json, two-space indentation.
export function supportFile(pkg) {
  return JSON.stringify(pkg, null, 2);
}

// =============================================================================================
// The page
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

const page = {
  state: null, // the last admin state read
  links: [], // the links of the invite made last
  drawn: new Map(), // container id -> the data it was last drawn from
  settingsDirty: false, // the person changed a settings field since it was filled
  timer: 0,
  toastTimer: 0,
};

// Draws a list again only when its data changed, so that a button is not replaced under the
// pointer between press and release by a refresh that changed nothing.
function draw(id, data, build) {
  const key = JSON.stringify(data);
  if (page.drawn.get(id) === key) return;
  page.drawn.set(id, key);
  $(id).replaceChildren(...build());
}

function say(id, text, isError = false) {
  const s = $(id);
  s.textContent = text || '';
  s.classList.toggle('error', !!isError);
}

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  t.classList.add('show');
  clearTimeout(page.toastTimer);
  page.toastTimer = setTimeout(() => {
    t.classList.remove('show');
    page.toastTimer = setTimeout(() => (t.hidden = true), 300);
  }, 3000);
}

// One admin action: its JSON answer, or an Error with the host's answer text.
async function call(action, body = {}) {
  let r;
  try {
    r = await fetch('/api/admin/' + action, {
      method: 'POST',
      headers: { 'X-Orvane': '1', 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      cache: 'no-store',
    });
  } catch {
    throw new Error('Host not running');
  }
  const text = await r.text();
  if (!r.ok) throw new Error(text.trim() || `${r.status} ${r.statusText}`);
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

// Runs an action, then reads the state again. A failure is said in the card's status line
// (statusId) or, with alert set, in an alert. Returns the answer, or null after a failure.
async function act(action, body, { statusId, alert: useAlert = false, done, failed } = {}) {
  try {
    const answer = await call(action, body);
    if (statusId) say(statusId, done || '');
    return answer;
  } catch (e) {
    if (failed) failed();
    if (useAlert) window.alert(e.message);
    else if (statusId) say(statusId, e.message, true);
    else toast(e.message);
    return null;
  } finally {
    refresh();
  }
}

// ----- Reading the state ---------------------------------------------------------------------

let reading = null;
function refresh() {
  // One read at a time; a refresh asked for meanwhile reads again right after.
  if (reading) {
    reading.again = true;
    return reading.done;
  }
  const run = { again: false };
  reading = run;
  run.done = (async () => {
    do {
      run.again = false;
      await readOnce();
    } while (run.again);
    reading = null;
  })();
  return run.done;
}

async function readOnce() {
  let state;
  try {
    const r = await fetch('/api/admin/state', { cache: 'no-store' });
    if (!r.ok) throw new Error(String(r.status));
    state = await r.json();
    if (!state || typeof state !== 'object') throw new Error('not an object');
  } catch {
    // The last view stays; only the subtitle says the host is gone.
    $('subtitle').textContent = 'Host not running';
    $('subtitle').classList.add('error');
    return;
  }
  page.state = state;
  render(state);
  if ($('log-box').open) readLog();
}

async function readLog() {
  try {
    const answer = await call('log');
    const lines = Array.isArray(answer.lines) ? answer.lines.map(String) : [];
    const box = $('log');
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    if (box.textContent !== lines.join('\n')) {
      box.textContent = lines.join('\n');
      if (atEnd) box.scrollTop = box.scrollHeight;
    }
  } catch (e) {
    $('log').textContent = e.message;
  }
}

// ----- Drawing ---------------------------------------------------------------------------------

function render(s) {
  const list = (v) => (Array.isArray(v) ? v : []);
  const name = String(s.name || '');
  $('title').textContent = name || 'This PC';
  document.title = (name ? name + ' · ' : '') + 'Host controls · Orvane Remote';
  const n = list(s.sessions).length;
  const bits = [s.mode === 'remote' ? 'Remote mode' : 'Local-only mode'];
  bits.push(s.paused ? 'hosting is switched off' : n === 0 ? 'nobody connected' : n === 1 ? '1 connected' : `${n} connected`);
  $('subtitle').textContent = bits.join(' · ');
  $('subtitle').classList.toggle('error', !!s.paused);
  $('pause').hidden = !!s.paused;
  $('resume').hidden = !s.paused;
  $('restart').hidden = !s.can_restart;

  renderPairing(s);
  renderJoins(s);
  renderSessions(s);
  renderInvites(s);
  renderSupport(s);
  renderCodec(s);
  renderMode(s);
  renderAccount(s);
  renderTrusted(s);
  renderPC(s);
  fillSettings(s);
}

function item(...children) {
  return el('li', { class: 'item' }, ...children);
}
function body(nameText, ...lines) {
  return el(
    'div',
    { class: 'grow' },
    el('div', { class: 'name' }, ...[].concat(nameText)),
    ...lines.filter(Boolean).map((l) => (typeof l === 'string' ? el('div', { class: 'muted small', text: l }) : l)),
  );
}
function button(label, onclick, cls = 'btn small') {
  return el('button', { class: cls, type: 'button', text: label, onclick });
}

function renderPairing(s) {
  const code = String(s.pair_code || '');
  $('pair-card').hidden = !code;
  if (code) {
    $('pair-name').textContent = String(s.pair_name || 'A device');
    $('pair-code').textContent = pairCodeText(code);
    const left = Math.max(0, Math.floor(Number(s.pair_left) || 0));
    $('pair-left').textContent = `${left} ${left === 1 ? 'second' : 'seconds'} left`;
  }
  const failed = s.pair_failed && typeof s.pair_failed === 'object' ? s.pair_failed : null;
  const recent = failed && Array.isArray(failed.recent) ? failed.recent : [];
  $('pair-failed-card').hidden = recent.length === 0;
  if (recent.length) {
    const count = Number(failed.count) || recent.length;
    $('pair-failed-count').textContent =
      `${count} ${count === 1 ? 'pairing' : 'pairings'} ended without the right code since the host started. If that was not you, someone may be guessing.`;
  }
  draw('pair-failed-list', recent, () =>
    recent.map((f) =>
      item(
        el('span', { class: 'dot wait' }),
        body(String(f.name || ''), [String(f.ip || ''), String(f.why || ''), timeText(f.time)].filter(Boolean).join(' · ')),
      ),
    ),
  );
}

function renderJoins(s) {
  const joins = Array.isArray(s.joins) ? s.joins : [];
  $('join-card').hidden = joins.length === 0;
  const pad = freePad(s.sessions);
  draw('join-list', { joins, pad }, () =>
    joins.map((j) => {
      const id = String(j.id || '');
      const approve = (kbm, slot) => () =>
        act('approve', { ID: id, KBM: kbm, Pad: slot }, { statusId: 'join-status' });
      const who = j.email
        ? el('span', { class: 'muted small', text: String(j.email) })
        : el('span', { class: 'pill warn', text: 'not verified' });
      return item(
        el('span', { class: 'dot wait' }),
        body([String(j.name || ''), who], `from ${String(j.ip || '')}` + (j.since ? ' · asked at ' + timeText(j.since) : '')),
        el(
          'div',
          { class: 'buttons' },
          button('View only', approve(false, 0)),
          button('Keyboard + mouse', approve(true, 0), 'btn small primary'),
          pad ? button(`Gamepad ${pad}`, approve(false, pad)) : null,
          button('Deny', () => act('deny', { ID: id }, { statusId: 'join-status' }), 'btn small danger'),
        ),
      );
    }),
  );
}

function renderSessions(s) {
  const sessions = (Array.isArray(s.sessions) ? s.sessions : []).slice().sort((a, b) =>
    String(a.Started || '').localeCompare(String(b.Started || '')),
  );
  $('sessions-none').hidden = sessions.length > 0;
  $('endall').disabled = sessions.length === 0;
  // A pad selector with focus keeps its list: a redraw would close it and lose the choice.
  const active = document.activeElement;
  if (active && active.tagName === 'SELECT' && $('sessions-list').contains(active)) return;
  draw('sessions-list', sessions, () =>
    sessions.map((v) => {
      const id = String(v.ID || '');
      // Refused: the control lets go and the list is drawn again from the host's values.
      const perm = (e, change) =>
        act('perm', { ID: id, ...change }, {
          alert: true,
          failed: () => {
            e.target.blur();
            page.drawn.delete('sessions-list');
          },
        });
      const kbm = el('input', {
        type: 'checkbox',
        checked: !!v.KBM,
        onchange: (e) => perm(e, { KBM: e.target.checked }),
      });
      const pad = el(
        'select',
        {
          class: 'field small pad',
          'aria-label': 'Gamepad',
          onchange: (e) => perm(e, { Pad: Number(e.target.value) }),
        },
        ...[0, 1, 2, 3, 4].map((n) =>
          el('option', { value: String(n), text: n ? `pad ${n}` : 'no pad', selected: Number(v.Pad) === n }),
        ),
      );
      const name = [String(v.Device || '')];
      if (v.Guest) name.push(el('span', { class: 'pill', text: 'guest' }));
      const where = [String(v.IP || ''), v.Started ? 'since ' + timeText(v.Started) : '', watchedText(v.Monitors)];
      return item(
        el('span', { class: 'dot on' }),
        body(name, v.Email ? String(v.Email) : null, where.filter(Boolean).join(' · ')),
        el(
          'div',
          { class: 'buttons' },
          el('label', { class: 'check small' }, kbm, 'keys + mouse'),
          pad,
          button('Kick', () => act('kick', { ID: id }, { statusId: 'sessions-status' }), 'btn small danger'),
        ),
      );
    }),
  );
}

function renderInvites(s) {
  draw('invite-links', page.links, () =>
    page.links.length
      ? page.links.map((l) =>
          item(
            el('code', { class: 'grow link', text: String(l) }),
            button('Copy', async (e) => {
              const b = e.currentTarget;
              try {
                await navigator.clipboard.writeText(String(l));
                b.textContent = 'Copied';
              } catch {
                b.textContent = 'Select and copy it';
              }
            }),
          ),
        )
      : [],
  );
  const invites = Array.isArray(s.invites) ? s.invites : [];
  $('invites-head').hidden = invites.length === 0;
  draw('invite-list', invites, () =>
    invites.map((i) =>
      item(
        body(String(i.note || '') || 'no note', 'valid until ' + timeText(i.expires)),
        button('Stop link', () => act('uninvite', { ID: String(i.id || '') }, { statusId: 'invite-status' })),
      ),
    ),
  );
}

async function makeInvite() {
  const answer = await act('invite', { Note: $('invite-note').value }, { statusId: 'invite-status' });
  if (!answer) return;
  page.links = Array.isArray(answer.links) ? answer.links.map(String) : [];
  $('invite-note').value = '';
  if (!page.links.length) say('invite-status', 'This PC has no address on a private network, so there is no link to give.', true);
  if (page.state) renderInvites(page.state);
}

function renderSupport(s) {
  const waiting = Array.isArray(s.support_waiting) ? s.support_waiting : [];
  $('support-waiting-box').hidden = waiting.length === 0;
  draw('support-waiting', waiting, () =>
    waiting.map((c) =>
      item(
        el('span', { class: 'dot wait' }),
        body(String(c.name || ''), 'waiting since ' + timeText(c.since)),
        el('a', { class: 'btn small primary', href: '/', text: 'Help on the home page' }),
      ),
    ),
  );
  const tokens = Array.isArray(s.support_tokens) ? s.support_tokens : [];
  $('support-tokens-head').hidden = tokens.length === 0;
  draw('support-tokens', tokens, () =>
    tokens.map((t) =>
      item(
        body(String(t.name || ''), 'made ' + timeText(t.created)),
        button(
          'Revoke',
          () => {
            if (!window.confirm(`Revoke the support package for ${String(t.name || '')}? It stops working at its next connection.`)) return;
            act('supportrevoke', { ID: String(t.id || '') }, { statusId: 'support-status' });
          },
          'btn small danger',
        ),
      ),
    ),
  );
}

async function makeSupport() {
  const name = $('support-name').value;
  const pkg = await act('supportpkg', { Name: name }, { statusId: 'support-status' });
  if (!pkg) return;
  const url = URL.createObjectURL(new Blob([supportFile(pkg)], { type: 'application/json' }));
  const a = el('a', { href: url, download: 'support.json', hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  $('support-name').value = '';
  say('support-status', 'support.json is downloaded: put it next to orvane-support.exe and ffmpeg.exe on the other PC.');
}

function renderCodec(s) {
  for (const b of $('codecs').querySelectorAll('[data-codec]')) {
    b.classList.toggle('active', b.dataset.codec === s.codec);
    b.setAttribute('aria-pressed', String(b.dataset.codec === s.codec));
  }
  const running = runningCodecText(s.running_codec);
  const kinds = s.encoders && typeof s.encoders === 'object' ? s.encoders[s.codec] : null;
  const bits = [];
  if (running) bits.push(`In use since the host started: ${running}.`);
  if (Array.isArray(kinds)) bits.push(kinds.length ? `Encoders for ${CODECS[s.codec] || s.codec}: ${kinds.map(String).join(', ')}.` : `No encoder for ${CODECS[s.codec] || s.codec} on this PC.`);
  bits.push('H.264 works in every browser.');
  $('codec-note').textContent = bits.join(' ');
}

function renderMode(s) {
  for (const b of $('modes').querySelectorAll('[data-mode]')) {
    b.classList.toggle('active', b.dataset.mode === s.mode);
    b.setAttribute('aria-pressed', String(b.dataset.mode === s.mode));
  }
  $('mode-note').textContent = modeText(s.mode, s.gate_ips);
}

function renderAccount(s) {
  const signedIn = !!s.signed_in;
  $('account-out').hidden = signedIn;
  $('account-in').hidden = !signedIn;
  $('account-who').textContent = String(s.account_email || '');
}

function deviceItem(d, forget) {
  const bits = [String(d.source || ''), d.added ? 'added ' + timeText(d.added) : ''].filter(Boolean);
  return item(
    el('span', { class: 'dot' }),
    body(String(d.name || ''), bits.join(' · ')),
    forget
      ? button(
          'Forget',
          () => {
            if (!window.confirm(`Forget ${String(d.name || 'this device')}? It will need a pairing code again.`)) return;
            act('forget', { ID: String(d.id || '') }, { statusId: 'trusted-status' });
          },
          'btn small danger',
        )
      : null,
  );
}

function renderTrusted(s) {
  const paired = Array.isArray(s.paired) ? s.paired : [];
  const acct = Array.isArray(s.account_trusted) ? s.account_trusted : [];
  $('paired-none').hidden = paired.length > 0;
  $('acct-head').hidden = acct.length === 0;
  draw('paired-list', paired, () => paired.map((d) => deviceItem(d, true)));
  draw('acct-list', acct, () => acct.map((d) => deviceItem(d, false)));
}

function renderPC(s) {
  const mons = Array.isArray(s.monitors) ? s.monitors : [];
  draw('monitor-list', mons, () => mons.map((m) => item(el('div', { class: 'grow', text: monitorText(m) }))));
  const lan = (Array.isArray(s.lan) ? s.lan : []).map(String);
  $('address-none').hidden = lan.length > 0;
  draw('address-list', { lan, port: s.port }, () =>
    lan.map((a) => {
      const url = addressURL(a, s.port);
      return item(el('a', { class: 'grow link', href: url, target: '_blank', rel: 'noopener', text: url }));
    }),
  );
  $('fingerprint').textContent = fingerprintText(s.fingerprint);
}

// The settings form shows the host's values until the person changes a field; from then on it
// keeps what they typed until they save.
function fillSettings(s) {
  const f = $('settings-form');
  const mons = Array.isArray(s.monitors) ? s.monitors : [];
  const sel = f.elements.start_monitor;
  if (sel.options.length !== mons.length + 1) {
    const opts = [el('option', { value: '0', text: 'Main monitor' })];
    for (let i = 1; i <= mons.length; i++) opts.push(el('option', { value: String(i), text: `Monitor ${i}` }));
    sel.replaceChildren(...opts);
  }
  if (page.settingsDirty) return;
  f.elements.bitrate.value = String((Number(s.bitrate_kbps) || 0) / 1000);
  f.elements.fps.value = String(s.fps);
  f.elements.max_height.value = String(s.max_height);
  f.elements.start_monitor.value = String(s.start_monitor);
  f.elements.encoder.value = String(s.encoder || 'auto');
  f.elements.port.value = String(s.port);
  f.elements.udp_from.value = String(Array.isArray(s.udp_ports) ? s.udp_ports[0] : '');
  f.elements.no_audio.checked = !!s.no_audio;
  f.elements.show_bar.checked = !!s.show_bar;
}

async function saveSettings() {
  const f = $('settings-form');
  const form = {
    bitrate: f.elements.bitrate.value,
    fps: f.elements.fps.value,
    max_height: f.elements.max_height.value,
    start_monitor: f.elements.start_monitor.value,
    encoder: f.elements.encoder.value,
    port: f.elements.port.value,
    udp_from: f.elements.udp_from.value,
    no_audio: f.elements.no_audio.checked,
    show_bar: f.elements.show_bar.checked,
  };
  const change = settingsChange(form, page.state || {});
  if (Object.keys(change).length === 0) {
    page.settingsDirty = false;
    say('settings-status', 'Nothing changed.');
    return;
  }
  const answer = await act('settings', { Settings: change }, { statusId: 'settings-status', done: 'Saved.' });
  // Refused: the form keeps what was typed so that it can be mended; the values before the
  // refused one are saved already.
  if (answer) page.settingsDirty = false;
}

// ----- Start ---------------------------------------------------------------------------------

function start() {
  $('title').addEventListener('click', () => {
    const current = page.state ? String(page.state.name || '') : '';
    const name = window.prompt('Name of this PC (1 to 40 characters):', current);
    if (name === null) return;
    act('rename', { Name: name }, { statusId: 'hero-status' });
  });
  $('pause').addEventListener('click', () => act('pause', {}, { statusId: 'hero-status' }));
  $('resume').addEventListener('click', () => act('resume', {}, { statusId: 'hero-status' }));
  $('restart').addEventListener('click', () => act('restart', {}, { statusId: 'hero-status', done: 'The host restarts…' }));
  $('pair-cancel').addEventListener('click', () => act('cancelpair', {}, { statusId: 'hero-status' }));
  $('endall').addEventListener('click', () => act('endall', {}, { statusId: 'sessions-status' }));
  $('invite-form').addEventListener('submit', (e) => {
    e.preventDefault();
    makeInvite();
  });
  $('support-form').addEventListener('submit', (e) => {
    e.preventDefault();
    makeSupport();
  });
  for (const b of $('codecs').querySelectorAll('[data-codec]')) {
    b.addEventListener('click', () =>
      act('codec', { Mode: b.dataset.codec }, { statusId: 'codec-status', done: 'Saved. Restart the host to use it.' }),
    );
  }
  for (const b of $('modes').querySelectorAll('[data-mode]')) {
    b.addEventListener('click', () => act('mode', { Mode: b.dataset.mode }, { statusId: 'mode-status', done: 'Saved.' }));
  }
  $('signin-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const answer = await act('signin', { Email: $('account-email').value }, { statusId: 'account-status' });
    if (answer) say('account-status', 'Check your e-mail and confirm the sign-in there.');
  });
  $('signout').addEventListener('click', () => act('signout', {}, { statusId: 'account-status' }));
  const f = $('settings-form');
  f.addEventListener('input', () => (page.settingsDirty = true));
  f.addEventListener('change', () => (page.settingsDirty = true));
  f.addEventListener('submit', (e) => {
    e.preventDefault();
    saveSettings();
  });
  $('log-box').addEventListener('toggle', () => $('log-box').open && readLog());

  refresh();
  page.timer = setInterval(refresh, POLL_MS);
}

// The page's entry is the script element that loads host.js itself.
function isPageEntry() {
  if (typeof window === 'undefined' || typeof document === 'undefined') return false;
  return [...document.querySelectorAll('script[type="module"][src]')].some((s) => s.src === import.meta.url);
}

if (isPageEntry()) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}
