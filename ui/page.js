// page.js: the helpers every part of the application's page uses (the window in main.js and the
// viewer in stream.js): the local API, the toast, the pop-up, time and escaping.
//
// `page` is the one shared page object: main.js keeps the latest application state in it and
// sets `refresh`; the viewer reads the viewer preferences from it and sets `streaming` while a
// stream runs (the window does not refresh then: the viewer keeps its own connection).

export const page = {
  state: null, // the last answer of GET /api/state
  streaming: false,
  refresh: async () => {},
  modalKey: '',
};

// A GET without body, else a POST of the body as JSON. An unreadable answer counts as {}; a
// status outside 2xx fails with the answer's error text, or the status text.
export async function api(path, body) {
  const init =
    body === undefined
      ? { method: 'GET', headers: {} }
      : {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Orvane': '1' },
          body: JSON.stringify(body),
        };
  const res = await fetch(path, init);
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
    if (data === null || typeof data !== 'object') data = { value: data };
  } catch {
    data = {};
  }
  if (res.status < 200 || res.status > 299) {
    throw new Error((data && typeof data.error === 'string' && data.error) || res.statusText || `HTTP ${res.status}`);
  }
  return data;
}

// HTML escaping for every value from outside that goes into markup.
export function esc(text) {
  return String(text ?? '').replace(
    /[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c],
  );
}

// How long ago a time was (a Date, an ISO text or milliseconds since 1970).
export function ago(time, now = Date.now()) {
  if (time === undefined || time === null || time === '') return 'never';
  const t = time instanceof Date ? time.getTime() : typeof time === 'number' ? time : Date.parse(time);
  if (!Number.isFinite(t)) return 'never';
  const s = (now - t) / 1000;
  if (s > 1e9) return 'never';
  if (s < 90) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} days ago`;
}

let toastTimer = 0;

// The text at the bottom centre for ms milliseconds; a new toast replaces the old one.
export function toast(text, ms = 3000) {
  const t = document.getElementById('toast');
  if (!t) return;
  t.textContent = String(text ?? '');
  t.hidden = false;
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    t.classList.remove('show');
    t.hidden = true;
  }, ms);
}

// A card with buttons ([{ label, cls, action }]; an action returning false keeps the card open).
// `html` is markup built by the caller, with every outside value passed through esc().
export function modal(html, buttons = [], key = '') {
  const layer = document.getElementById('modal');
  if (!layer) return;
  const card = document.createElement('div');
  card.className = 'modal-card';
  const body = document.createElement('div');
  body.className = 'modal-body';
  body.innerHTML = html;
  const row = document.createElement('div');
  row.className = 'modal-buttons';
  for (const b of buttons) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = b.label;
    if (b.cls) button.className = b.cls;
    button.addEventListener('click', async () => {
      const keep = b.action ? await b.action(card) : undefined;
      if (keep !== false && layer.contains(card)) closeModal();
    });
    row.append(button);
  }
  card.append(body, row);
  layer.replaceChildren(card);
  layer.hidden = false;
  page.modalKey = key || '';
  setTimeout(() => {
    // A fixed (disabled) box takes no focus: the first control that can.
    const first = card.querySelector(
      'input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled])',
    );
    if (first) first.focus();
  }, 30);
}

export function closeModal() {
  const layer = document.getElementById('modal');
  if (layer) {
    layer.replaceChildren();
    layer.hidden = true;
  }
  page.modalKey = '';
}

// Escape closes a pop-up only when it has no key: a join or pairing request waits for an answer.
if (typeof document !== 'undefined') {
  document.addEventListener('keydown', (e) => {
    const layer = document.getElementById('modal');
    if (e.key === 'Escape' && layer && !layer.hidden && !page.modalKey) {
      e.preventDefault();
      closeModal();
    }
  });
}
