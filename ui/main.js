// main.js: the application window's page: the computers, friends and settings pages, the
// sidebar, the sign-in cover and the pop-ups of the host on this PC. Everything comes from the
// local API; the markup is built from texts passed through esc(), never from raw values.
import { ago, api, closeModal, esc, modal, page, toast } from './page.js';
import { startStream } from './stream.js';
import * as v from './view.js';

const REFRESH_MS = 2500;

const ui = {
  local: null, // the admin state of the host on this PC, when it runs
  page: 'computers',
  tab: 'host',
  logRows: null, // the session log as last read: null before, or {rows} / {error}
  devices: null, // the account's devices as last read: null before, or {list} / {error}
  coverMode: undefined,
  signinBusy: false,
  signinError: '', // the error of the last sign-in request
  invited: [], // links made on the friends page in this run
};

const $ = (id) => document.getElementById(id);

function failed(e) {
  toast(e && e.message ? e.message : String(e), 5000);
}

// A yes/no pop-up; resolves true only for the yes button.
function ask(text, yes = 'OK', no = 'Cancel') {
  return new Promise((resolve) => {
    let answered = false;
    const answer = (value) => () => {
      answered = true;
      resolve(value);
    };
    modal(`<p class="modal-text">${esc(text)}</p>`, [
      { label: no, cls: 'secondary', action: answer(false) },
      { label: yes, cls: 'primary', action: answer(true) },
    ]);
    // Escape closes the card without a button: that is a no.
    const layer = $('modal');
    const watch = new MutationObserver(() => {
      if (layer.hidden || !layer.firstChild) {
        watch.disconnect();
        if (!answered) resolve(false);
      }
    });
    watch.observe(layer, { childList: true, attributes: true });
  });
}

// ---- refresh -----------------------------------------------------------------------------

let timer = 0;

async function refresh() {
  clearTimeout(timer);
  try {
    if (!page.streaming) {
      const s = await api('/api/state');
      page.state = s;
      ui.local = v.localOf(s);
      redraw();
      hostPopups();
    }
  } catch {
    // The last state stays: the next round tries again.
  } finally {
    clearTimeout(timer);
    timer = setTimeout(refresh, REFRESH_MS);
  }
}
page.refresh = refresh;

function redraw() {
  const s = page.state;
  if (!s) return;
  $('version').textContent = 'v' + (s.version ?? '');
  $('me-name').textContent = s.device_name ?? '';
  $('me-name').title = s.device_name ?? '';
  $('me-account').textContent = v.accountLine(s);
  drawCover(s);
  drawHosting();
  for (const b of document.querySelectorAll('#nav .nav')) b.classList.toggle('active', b.dataset.page === ui.page);
  for (const p of ['computers', 'friends', 'settings']) $('page-' + p).hidden = p !== ui.page;
  if (ui.page === 'computers') drawComputers(s);
  else if (ui.page === 'friends') drawFriends();
  else drawSettings(false);
}

function show(pageName, tab) {
  ui.page = pageName;
  if (tab) ui.tab = tab;
  redraw();
  if (pageName === 'settings') drawSettings(true);
}

// ---- sidebar -----------------------------------------------------------------------------

function drawHosting() {
  const h = v.hostingBox(ui.local);
  const title = h.name
    ? `<b>${esc(h.title)}</b> as <span class="host-name" title="${esc(h.name)}">${esc(h.name)}</span>`
    : `<b>${esc(h.title)}</b>`;
  const html =
    `<div class="hosting-head"><span class="dot ${h.dot === 'on' ? 'on' : h.dot === 'off' ? 'off' : 'none'}"></span>` +
    `<span class="hosting-title">${title}</span></div>` +
    (h.line ? `<div class="mut small">${esc(h.line)}</div>` : '') +
    (h.turnOn ? `<button type="button" class="small-btn primary" data-act="resume">Turn on</button>` : '');
  setHTML($('hosting'), html);
}

// Only touch the DOM when the markup changed: a hover or a focus inside stays.
function setHTML(el, html) {
  if (el.__html !== html) {
    el.innerHTML = html;
    el.__html = html;
  }
}

// ---- sign-in cover -----------------------------------------------------------------------

function drawCover(s) {
  const mode = v.coverMode(s);
  const cover = $('cover');
  if (mode !== ui.coverMode) {
    ui.coverMode = mode;
    cover.hidden = !mode;
    if (mode === 'form') {
      cover.innerHTML = `
        <div class="cover-card">
          <svg class="mark big" viewBox="0 0 32 32" aria-hidden="true"><rect x="3" y="5" width="26" height="17" rx="3" /><path d="M11 27h10M16 22v5" /><circle cx="16" cy="13.5" r="3.2" /></svg>
          <h1>Sign in to Orvane Remote</h1>
          <p class="mut">Your email reaches your computers from anywhere. We send a link; open it and this window goes on.</p>
          <form id="signin-form" class="signin-form" novalidate>
            <input id="signin-email" type="email" autocomplete="email" placeholder="you@example.com" spellcheck="false" />
            <button id="signin-go" type="submit" class="primary">Continue</button>
          </form>
          <p id="signin-error" class="error-line" role="alert"></p>
          <button type="button" class="link" data-act="localonly">Use on my home network only</button>
        </div>`;
      $('signin-form').addEventListener('submit', (e) => {
        e.preventDefault();
        signIn();
      });
      setTimeout(() => $('signin-email')?.focus(), 0);
    } else if (mode === 'pending') {
      cover.innerHTML = `
        <div class="cover-card">
          <div class="spinner" aria-hidden="true"></div>
          <h1>Check your email</h1>
          <p>We sent a sign-in link to <b id="signin-wait-email"></b>.</p>
          <p class="mut">This window continues by itself.</p>
          <button type="button" class="secondary" data-act="signout">Use another email</button>
        </div>`;
    } else {
      cover.replaceChildren();
    }
  }
  if (mode === 'pending') $('signin-wait-email').textContent = s.signin.email ?? '';
  if (mode === 'form') {
    const line = ui.signinError || (s.signin && s.signin.status === 'error' ? (s.signin.error ?? '') : '');
    $('signin-error').textContent = line;
    $('signin-go').disabled = ui.signinBusy;
  }
}

async function signIn() {
  const email = $('signin-email').value;
  ui.signinBusy = true;
  ui.signinError = '';
  drawCover(page.state);
  try {
    await api('/api/signin', { Email: email });
  } catch (e) {
    ui.signinError = e.message;
  } finally {
    ui.signinBusy = false;
  }
  await refresh();
  drawCover(page.state);
}

// ---- computers ---------------------------------------------------------------------------

function drawComputers(s) {
  $('hint').textContent = v.hintText(s);
  const list = v.cardOrder(s.computers);
  const cards = list.map((c, i) => {
    const a = v.cardActions(c);
    const pill = c.this ? '<span class="pill teal">This PC</span>' : c.mine ? '<span class="pill">Mine</span>' : '';
    const main = `<button type="button" class="${a.main.disabled ? 'secondary' : 'primary'}"${a.main.disabled ? ' disabled' : ''} data-act="${a.main.act}" data-i="${i}">${esc(a.main.label)}</button>`;
    const remove = a.remove
      ? `<button type="button" class="icon-btn" data-act="forget" data-i="${i}" title="Remove" aria-label="Remove">✕</button>`
      : '';
    return `
      <article class="card computer" data-id="${esc(c.id)}">
        <div class="card-head"><span class="dot ${v.dotOf(c)}"></span><span class="card-name" title="${esc(c.name)}">${esc(c.name)}</span>${pill}</div>
        <div class="mut small where">${esc(v.whereText(c, ago) + v.monitorsText(c.mons))}</div>
        ${c.warning ? `<div class="warning small">${esc(c.warning)}</div>` : ''}
        <div class="card-actions">${main}${remove}</div>
      </article>`;
  });
  ui.cards = list;
  setHTML($('cards'), cards.join(''));
  const others = list.filter((c) => !c.this).length;
  $('empty').hidden = others > 0;
  $('empty').textContent = others > 0 ? '' : v.emptyText(s);
}

async function computerAction(act, c) {
  try {
    if (act === 'connect') return startStream(c);
    if (act === 'hostsettings') return show('settings', 'host');
    if (act === 'wake') {
      await api('/api/wake', { ID: c.id });
      toast('Wake-up sent to ' + c.name + ". It shows up here when it's on.");
    } else if (act === 'forget') {
      await api('/api/forget', { ID: c.id });
    }
  } catch (e) {
    failed(e);
  }
  await refresh();
}

// ---- host pop-ups ------------------------------------------------------------------------

function hostPopups() {
  const s = page.state;
  const key = page.modalKey;
  if (key && v.requestGone(key, ui.local)) closeModal();
  if (key.startsWith('move:') && !(s.host_move && 'move:' + s.host_move.to === key)) closeModal();
  if (!$('modal').hidden) return;
  const req = v.hostRequest(ui.local);
  if (req && req.kind === 'join') return joinPopup(req);
  if (req && req.kind === 'pair') return pairPopup(req);
  if (s.host_move && typeof s.host_move === 'object') movePopup(s.host_move);
}

function joinPopup({ key, entry: j }) {
  const boxes = [
    ['see', 'See the screen', true, true],
    ['kbm', 'Keyboard + mouse', false, false],
    ['pad', 'Gamepad', true, false],
    ['audio', 'Sound', true, false],
    ['clip', 'Clipboard', false, false],
  ];
  const html =
    `<h2 class="modal-title">${esc(j.name)} wants to connect</h2>` +
    `<p class="mut small join-line">${esc(v.joinLine(j))}</p>` +
    `<div class="perms">${boxes
      .map(
        ([k, label, on, fixed]) =>
          `<label class="check"><input type="checkbox" name="${k}"${on ? ' checked' : ''}${fixed ? ' disabled' : ''} /> ${esc(label)}</label>`,
      )
      .join('')}</div>`;
  const checked = (card, name) => card.querySelector(`input[name=${name}]`).checked;
  modal(
    html,
    [
      { label: 'Deny', cls: 'secondary', action: () => hostAnswer('/api/local/deny', { ID: j.id }) },
      {
        label: 'Allow',
        cls: 'primary',
        action: (card) =>
          hostAnswer('/api/local/approve', {
            ID: j.id,
            KBM: checked(card, 'kbm'),
            Pad: checked(card, 'pad') ? -1 : 0,
            Audio: checked(card, 'audio'),
            Clip: checked(card, 'clip'),
          }),
      },
    ],
    key,
  );
}

function pairPopup({ key, entry: l }) {
  const html =
    `<h2 class="modal-title">Pair a new device</h2>` +
    `<p class="mut">${esc(l.pair_name)} asks to pair with this PC. Type this code there:</p>` +
    `<div class="pair-code">${esc(v.pairCodeText(l.pair_code))}</div>`;
  modal(html, [{ label: 'Cancel', cls: 'secondary', action: () => hostAnswer('/api/local/cancelpair', {}) }], key);
}

function movePopup(m) {
  const html = `<h2 class="modal-title">This PC's account</h2><p class="modal-text">${esc(m.question)}</p>`;
  const answer = (move) => async () => {
    try {
      await api('/api/acct/movehost', { Move: move });
    } catch (e) {
      failed(e);
    }
    ui.devicesFor = null; // this PC may be one of the account's devices now
    refresh();
  };
  modal(
    html,
    [
      { label: 'Keep it', cls: 'secondary', action: answer(false) },
      { label: 'Move it', cls: 'primary', action: answer(true) },
    ],
    'move:' + m.to,
  );
}

async function hostAnswer(path, body) {
  try {
    await api(path, body);
  } catch (e) {
    failed(e);
    redrawTab();
  }
  refresh();
}

// ---- friends -----------------------------------------------------------------------------

function drawFriends() {
  const l = ui.local;
  const body = $('friends-body');
  if (body.contains(document.activeElement) && document.activeElement.tagName === 'INPUT') return;
  if (!l) {
    setHTML(body, `<div class="card"><p class="mut">Hosting is not running on this PC, so nobody can be invited to it.</p></div>`);
    return;
  }
  const sessions = Array.isArray(l.sessions) ? l.sessions : [];
  const joins = Array.isArray(l.joins) ? l.joins : [];
  const invites = Array.isArray(l.invites) ? l.invites : [];
  const row = (main, sub, button) =>
    `<li class="row"><div><div class="row-main">${main}</div><div class="mut small">${sub}</div></div>${button}</li>`;
  const list = (items, none) => (items.length ? `<ul class="rows">${items.join('')}</ul>` : `<p class="mut small">${esc(none)}</p>`);
  const connected = sessions.map((x, i) =>
    row(
      esc(x.Device) + (x.Guest ? ' <span class="pill">Guest</span>' : ''),
      esc([x.Email, x.IP, x.Perm].filter(Boolean).join(' · ')),
      `<button type="button" class="secondary small-btn" data-fact="kick" data-i="${i}">End</button>`,
    ),
  );
  const waiting = joins.map((j) => row(esc(j.name), esc(v.joinLine(j)), ''));
  const valid = invites.map((x, i) =>
    row(
      esc(x.note || 'Invite'),
      esc('valid until ' + (x.expires ? new Date(x.expires).toLocaleString() : '?')),
      `<button type="button" class="secondary small-btn" data-fact="uninvite" data-i="${i}">Remove</button>`,
    ),
  );
  const links = ui.invited.map((u) => `<input class="link-box" readonly value="${esc(u)}" />`).join('');
  ui.friends = { sessions, invites };
  setHTML(
    body,
    `<div class="card"><h2>Connected to this PC now</h2>${list(connected, 'Nobody is connected.')}</div>
     <div class="card"><h2>Waiting to join</h2>${list(waiting, 'Nobody is waiting.')}</div>
     <div class="card"><h2>Invites</h2>
       <p class="mut small">An invite link lets someone ask to join this PC from their browser; you allow or deny them here.</p>
       <form id="invite-form" class="inline-form"><input id="invite-note" maxlength="60" placeholder="Who is it for?" /><button type="submit" class="primary">Make an invite link</button></form>
       ${links}${list(valid, 'No valid invites.')}</div>`,
  );
  $('invite-form').onsubmit = async (e) => {
    e.preventDefault();
    try {
      const made = await api('/api/local/invite', { Note: $('invite-note').value });
      ui.invited = Array.isArray(made.links) ? made.links.map(String) : [];
      $('invite-note').value = '';
      $('invite-note').blur();
    } catch (err) {
      failed(err);
    }
    refresh();
  };
}

async function friendAction(act, i) {
  const f = ui.friends;
  try {
    if (act === 'kick') await api('/api/local/kick', { ID: f.sessions[i].ID });
    if (act === 'uninvite') await api('/api/local/uninvite', { ID: f.invites[i].id });
  } catch (e) {
    failed(e);
  }
  refresh();
}

// ---- settings ----------------------------------------------------------------------------

// A field being edited is never replaced: while the focus is in the tab body it is left alone,
// unless the tab itself changes (first draw).
function drawSettings(first) {
  const body = $('tab-body');
  for (const b of document.querySelectorAll('#tabs .tab')) b.classList.toggle('active', b.dataset.tab === ui.tab);
  if (!first && body.contains(document.activeElement)) return;
  const s = page.state;
  const draw = { host: hostTab, client: clientTab, network: networkTab, audio: audioTab, pads: padsTab, account: accountTab, about: aboutTab }[ui.tab];
  setHTML(body, draw(s, ui.local));
  if (ui.tab === 'host' && ui.local) loadLog();
  // The devices are read again when the tab opens and when the account changes.
  if (ui.tab === 'account' && s.signed_in && !s.local_only && (first || ui.devicesFor !== s.email)) loadDevices();
}

const opt = (value, label, current) =>
  `<option value="${esc(value)}"${String(value) === String(current) ? ' selected' : ''}>${esc(label)}</option>`;
const field = (label, control, note = '') =>
  `<div class="field"><label>${esc(label)}</label><div class="control">${control}${note ? `<div class="mut small">${esc(note)}</div>` : ''}</div></div>`;
const toggle = (attrs, on) => `<label class="switch"><input type="checkbox" ${attrs}${on ? ' checked' : ''} /><span></span></label>`;

function withCurrent(list, current) {
  return list.some(([val]) => String(val) === String(current)) ? list : [...list, [current, String(current)]];
}

function hostTab(s, l) {
  if (!l) {
    return `<div class="card"><h2>Hosting is not running on this PC</h2>
      <p class="mut">Hosting starts with Windows through the Orvane Remote service. If it does not come back, reinstall Orvane Remote.</p></div>`;
  }
  const mons = Array.isArray(l.monitors) ? l.monitors : [];
  const codec = l.codec || 'h264';
  const heights = withCurrent(v.HEIGHTS, l.max_height ?? 0);
  const rates = withCurrent(v.BITRATES.map((k) => [k, v.mbits(k)]), l.bitrate_kbps ?? 0);
  const fps = withCurrent(v.RATES.map((f) => [f, `${f} fps`]), l.fps ?? 60);
  const paired = Array.isArray(l.paired) ? l.paired : [];
  const trusted = Array.isArray(l.account_trusted) ? l.account_trusted : [];
  const devices = [
    ...paired.map(
      (d, i) =>
        `<li class="row"><div><div class="row-main">${esc(d.name)}</div><div class="mut small">Paired${d.added ? ' ' + esc(ago(d.added)) : ''}</div></div>` +
        `<button type="button" class="secondary small-btn" data-act="unpair" data-i="${i}">Remove</button></li>`,
    ),
    ...trusted.map(
      (d) => `<li class="row"><div><div class="row-main">${esc(d.name)}</div><div class="mut small">From your account</div></div></li>`,
    ),
  ];
  ui.paired = paired;
  return `
    <div class="card form">
      ${field('Computer name', `<input data-host="name" maxlength="40" value="${esc(l.name)}" />`)}
      ${field('Hosting', toggle('data-act="hosting"', !l.paused), l.paused ? 'Off: nobody can connect to this PC.' : 'On: your devices can connect to this PC.')}
      ${field('Resolution', `<select data-host="max_height" data-num>${heights.map(([h, t]) => opt(h, t, l.max_height)).join('')}</select>`)}
      ${field('Bandwidth', `<select data-host="bitrate_kbps" data-num>${rates.map(([k, t]) => opt(k, t, l.bitrate_kbps)).join('')}</select>`)}
      ${field('Frame rate', `<select data-host="fps" data-num>${fps.map(([f, t]) => opt(f, t, l.fps)).join('')}</select>`)}
      ${field('Video codec', `<select data-host="codec">${v.CODECS.map(([c, t]) => opt(c, v.codecLabel(l, c, t), codec)).join('')}</select>`, 'A new codec needs a restart of hosting.')}
      ${field('Encoder', `<select data-host="encoder">${v.ENCODERS.map(([k, t]) => opt(k, v.encoderLabel(l, k, t), l.encoder || 'auto')).join('')}</select>`)}
      ${field('Monitor shown first', `<select data-host="start_monitor" data-num>${opt(0, 'Main monitor', l.start_monitor ?? 0)}${mons.map((m, i) => opt(i + 1, v.monitorLabel(m, i), l.start_monitor)).join('')}</select>`)}
      ${field('Top bar', toggle('data-host="show_bar"', l.show_bar), 'The bar on this PC that shows who is connected.')}
      <p class="mut small">A virtual display is not available on this PC.</p>
    </div>
    <div class="card"><h2>Trusted devices</h2>${devices.length ? `<ul class="rows">${devices.join('')}</ul>` : '<p class="mut small">No device is paired yet.</p>'}</div>
    <div class="card"><h2>Session log</h2><div id="log-box" class="log">${logHTML()}</div></div>`;
}

function logHTML() {
  const l = ui.logRows;
  if (!l) return '<p class="mut small">Loading…</p>';
  if (l.error) return `<p class="error-line">${esc(l.error)}</p>`;
  if (!l.rows.length) return '<p class="mut small">Nothing yet.</p>';
  return l.rows.map((r) => `<div class="log-row"><span class="log-time">${esc(r.time)}</span><span>${esc(r.text)}</span></div>`).join('');
}

let logBusy = false;

// Read with every redraw of the host tab; drawn again only when the lines changed.
async function loadLog() {
  if (logBusy) return;
  logBusy = true;
  const before = logHTML();
  try {
    const got = await api('/api/local/log', {});
    ui.logRows = { rows: v.logRows(got.lines) };
  } catch (e) {
    ui.logRows = { error: e.message };
  } finally {
    logBusy = false;
  }
  if (logHTML() !== before && ui.page === 'settings' && ui.tab === 'host') drawSettings(false);
}

function clientTab(s) {
  const c = s.client || {};
  return `
    <div class="card form">
      ${field('Open in full screen', toggle('data-client="start_full"', c.start_full))}
      ${field('Show stats', toggle('data-client="overlay"', c.overlay), 'Frame rate, bandwidth and delay over the picture.')}
      ${field('Smoothness', `<select data-client="vsync" data-bool>${opt('false', 'Lowest latency', String(!!c.vsync))}${opt('true', 'Smooth (small buffer, like VSync)', String(!!c.vsync))}</select>`)}
      ${field('Decoder', `<select data-client="decoder">${opt('auto', 'Automatic (hardware when possible)', c.decoder || 'auto')}${opt('software', 'Software', c.decoder)}</select>`, 'Decoder changes apply after a restart of the application.')}
      ${field('Game mouse', toggle('data-client="mouse_lock"', c.mouse_lock), 'Locks the pointer inside the picture, for games.')}
      ${field('Keyboard shortcuts', toggle('data-client="pass_keys"', c.pass_keys), 'Sends Alt+Tab, the Windows key and the like to the remote PC.')}
    </div>`;
}

function networkTab(s, l) {
  const udp = l && Array.isArray(l.udp_ports) ? l.udp_ports[0] : '';
  const lan = l && Array.isArray(l.lan) && l.lan.length ? l.lan[0] : '';
  return `
    <div class="card form">
      ${field('Home network only', toggle('data-act="localonly-toggle"', s.local_only), 'No account, no connections from outside this network.')}
      ${field('Router ports (UPnP)', '<span class="pill">Off</span>', 'Orvane Remote never opens ports on your router.')}
      ${
        l
          ? field('Host port', `<input data-host="port" data-num inputmode="numeric" value="${esc(l.port)}" />`, 'Needs a restart of hosting.') +
            field('First UDP port', `<input data-host="udp_from" data-num inputmode="numeric" value="${esc(udp)}" />`, 'A range of 50 ports for the media. Needs a restart of hosting.')
          : ''
      }
    </div>
    ${
      lan
        ? `<div class="card"><h2>From a browser</h2><p class="mut">Any browser on this network can open <b>${esc(`https://${lan}:${l.port}`)}</b> as a fallback. It shows a certificate warning, which the app never shows.</p></div>`
        : ''
    }`;
}

function audioTab(s, l) {
  const c = s.client || {};
  const vol = Number(c.volume ?? 1);
  return `
    <div class="card form">
      ${l ? field("Share this PC's sound", toggle('data-host="no_audio" data-invert', !l.no_audio), 'Viewers hear what this PC plays.') : ''}
      ${field('Volume', `<input type="range" min="0" max="1" step="0.05" data-client="volume" data-num value="${esc(vol)}" /><span class="mut vol">${Math.round(vol * 100)} %</span>`)}
      ${field('Start muted', toggle('data-client="muted"', c.muted))}
    </div>`;
}

function padsTab(s, l) {
  const c = s.client || {};
  const pads = typeof navigator !== 'undefined' && navigator.getGamepads ? [...navigator.getGamepads()].filter(Boolean) : [];
  return `
    <div class="card form">
      ${field('Send my controllers', toggle('data-client="pads"', c.pads), 'Controllers on this device play on the remote PC.')}
      ${field('Controllers here', pads.length ? pads.map((p) => `<div>${esc(p.id)}</div>`).join('') : '<span class="mut">None connected. Press a button on one to show it.</span>')}
      ${
        l
          ? field(
              'Virtual controllers on this PC',
              `<span class="pill ${l.pads_ready ? 'teal' : ''}">${l.pads_ready ? 'Ready (4 slots)' : 'Driver not installed'}</span>`,
              l.pads_ready ? '' : 'Gamepads of viewers need the ViGEmBus driver on this PC.',
            )
          : ''
      }
    </div>`;
}

function accountTab(s) {
  let state;
  if (s.signed_in) {
    state = field('Signed in', `<div><b>${esc(s.email)}</b></div><button type="button" class="secondary small-btn" data-act="signout-ask">Sign out</button>`);
  } else if (s.local_only) {
    state = field('Account', `<div class="mut">Home network only is on: this device uses no account and reaches only the computers on this network.</div><button type="button" class="secondary small-btn" data-act="signin-instead">Sign in</button>`);
  } else {
    state = field('Account', `<button type="button" class="primary small-btn" data-act="signin-instead">Sign in</button>`);
  }
  let devices = '';
  if (s.signed_in && !s.local_only) {
    const d = ui.devices;
    let inner = '<p class="mut small">Loading…</p>';
    if (d && d.error) inner = `<p class="error-line">${esc(d.error)}</p>`;
    else if (d) {
      ui.deviceList = d.list;
      inner = d.list.length
        ? `<ul class="rows">${d.list
            .map((x, i) => {
              const ips = Array.isArray(x.IPs) && x.IPs.length ? ' · ' + x.IPs[x.IPs.length - 1] : '';
              return (
                `<li class="row"><div><div class="row-main">${esc(x.Name)}${x.This ? ' <span class="pill teal">this device</span>' : ''}</div>` +
                `<div class="mut small">${esc((x.Kind === 'host' ? 'Computer' : 'App') + ' · seen ' + ago(x.LastSeen) + ips)}</div></div>` +
                (x.This ? '' : `<button type="button" class="secondary small-btn" data-act="revoke" data-i="${i}">Sign out</button>`) +
                '</li>'
              );
            })
            .join('')}</ul>`
        : '<p class="mut small">No devices.</p>';
    }
    devices = `<div class="card"><h2>Devices of this account</h2><div id="devices-box">${inner}</div></div>`;
  }
  return `
    <div class="card form">
      ${field('Device name', `<input data-app="DeviceName" maxlength="40" value="${esc(s.device_name)}" />`, 'How this device shows on your computers.')}
      ${state}
      ${field('Sign-in service', `<input data-app="AccountURL" spellcheck="false" value="${esc(s.account_url)}" />`)}
      ${s.account_error ? `<p class="error-line">${esc(s.account_error)}</p>` : ''}
    </div>${devices}`;
}

async function loadDevices() {
  ui.devicesFor = page.state.email;
  try {
    const me = await api('/api/acct/me');
    ui.devices = { list: Array.isArray(me.devices) ? me.devices.filter((d) => d && typeof d === 'object') : [] };
  } catch (e) {
    ui.devices = { error: e.message };
  }
  if (ui.page === 'settings' && ui.tab === 'account') drawSettings(false);
}

function aboutTab(s, l) {
  return `
    <div class="card about">
      <svg class="mark big" viewBox="0 0 32 32" aria-hidden="true"><rect x="3" y="5" width="26" height="17" rx="3" /><path d="M11 27h10M16 22v5" /><circle cx="16" cy="13.5" r="3.2" /></svg>
      <h2>Orvane Remote <span class="mut">v${esc(s.version)}</span></h2>
      <p>${esc(v.TEXT.about)}</p>
      <p class="mut small">Host on this PC: ${esc(v.hostLine(l))}</p>
      <p class="mut small">Device id: <span class="mono">${esc(s.device_id)}</span></p>
      <p class="mut small">${esc(v.TEXT.keys)}</p>
    </div>`;
}

// After a refusal the tab is drawn from the state again: a switch or a choice goes back to what
// is saved, while typed text, whose markup did not change, stays to be mended.
function redrawTab() {
  const typed = ui.changed && ui.changed.matches('input:not([type=checkbox]):not([type=range])');
  if (!typed) $('tab-body').__html = undefined;
}

// Saving: a host setting, a viewer preference or an application setting.
async function saveHost(key, value) {
  try {
    await api('/api/local/settings', { Settings: { [key]: value } });
    if (v.RESTART_KEYS.includes(key)) {
      if (ui.local && ui.local.can_restart && (await ask(v.TEXT.restartAsk, 'Restart now', 'Later'))) {
        await api('/api/local/restart', {});
        toast('Hosting restarts…');
      } else {
        toast(v.TEXT.afterRestart);
      }
    } else {
      toast('Saved');
    }
  } catch (e) {
    failed(e);
    redrawTab();
  }
  document.activeElement?.blur?.();
  await refresh();
}

async function saveClient(change) {
  const merged = { ...(page.state.client || {}), ...change };
  try {
    await api('/api/settings', { Client: merged });
    page.state.client = merged;
    toast('Saved');
  } catch (e) {
    failed(e);
    redrawTab();
  }
}

async function saveApp(key, value) {
  try {
    await api('/api/settings', { [key]: value });
    toast(key === 'LocalOnly' ? `Home network only: ${value ? 'on' : 'off'}` : 'Saved');
  } catch (e) {
    failed(e);
    redrawTab();
  }
  document.activeElement?.blur?.();
  await refresh();
}

function fieldValue(el) {
  if (el.type === 'checkbox') return 'invert' in el.dataset ? !el.checked : el.checked;
  if ('bool' in el.dataset) return el.value === 'true';
  if ('num' in el.dataset) return Number(el.value);
  return el.value;
}

// ---- events ------------------------------------------------------------------------------

async function act(name, el) {
  const i = Number(el.dataset.i);
  switch (name) {
    case 'resume':
      return hostAnswer('/api/local/resume', {});
    case 'hosting':
      return hostAnswer(el.checked ? '/api/local/resume' : '/api/local/pause', {});
    case 'localonly':
      return saveApp('LocalOnly', true);
    case 'localonly-toggle':
      return saveApp('LocalOnly', el.checked);
    case 'signin-instead':
      return saveApp('LocalOnly', false);
    case 'signout':
      ui.signinError = '';
      await api('/api/signout', {}).catch(failed);
      return refresh();
    case 'signout-ask':
      if (await ask(v.TEXT.signOutHere, 'Sign out')) {
        await api('/api/signout', {}).catch(failed);
        ui.devices = null;
        await refresh();
      }
      return;
    case 'revoke': {
      const d = ui.deviceList && ui.deviceList[i];
      if (d && (await ask(v.TEXT.signOutOther, 'Sign out'))) {
        await api('/api/acct/revoke', { ID: d.ID }).catch(failed);
        await loadDevices();
      }
      return;
    }
    case 'unpair':
      if (ui.paired && ui.paired[i]) return hostAnswer('/api/local/forget', { ID: ui.paired[i].id });
      return;
    default:
      if (ui.cards && ui.cards[i]) return computerAction(name, ui.cards[i]);
  }
}

function start() {
  document.addEventListener('click', (e) => {
    const nav = e.target.closest('[data-page]');
    if (nav && nav.classList.contains('nav')) return show(nav.dataset.page);
    const tab = e.target.closest('#tabs [data-tab]');
    if (tab) return show('settings', tab.dataset.tab);
    const f = e.target.closest('[data-fact]');
    if (f) return friendAction(f.dataset.fact, Number(f.dataset.i));
    const a = e.target.closest('button[data-act]');
    if (a && a.dataset.act && !a.disabled) act(a.dataset.act, a);
  });
  document.addEventListener('change', (e) => {
    const el = e.target;
    ui.changed = el;
    if (el.matches('input[type=checkbox][data-act]')) return act(el.dataset.act, el);
    if (el.dataset.host) return saveHost(el.dataset.host, fieldValue(el));
    if (el.dataset.client) return saveClient({ [el.dataset.client]: fieldValue(el) });
    if (el.dataset.app) return saveApp(el.dataset.app, el.value);
  });
  document.addEventListener('input', (e) => {
    if (e.target.dataset.client === 'volume') {
      const label = e.target.parentElement.querySelector('.vol');
      if (label) label.textContent = `${Math.round(Number(e.target.value) * 100)} %`;
    }
  });
  // Enter in a text field saves it, as leaving it does.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.matches('#tab-body input:not([type=checkbox]):not([type=range])')) {
      e.preventDefault();
      e.target.blur();
    }
  });
  refresh();
}

if (typeof document !== 'undefined') start();
