// Helpers of the browser-client tests: headless Chromium through playwright-core, a throwaway
// certificate, an HTTPS server that serves web/ with scripted routes, and a minimal WebSocket
// end for a scripted (misbehaving) host.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer as createHttps } from 'node:https';
import { createServer as createHttp } from 'node:http';
import { createServer as createNet } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchChromium as launch } from './chromium.mjs';

export const TOP = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const WEB = join(TOP, 'web');

// The browser of the page tests: the shared launcher's, trusting the test servers' throwaway
// certificates; `extra` are a test's own flags.
export function launchChromium(extra = []) {
  return launch({ args: extra, ignoreCertificateErrors: true });
}

// A desktop Chrome user agent, so that the page names the device as a person would see it
// (headless Chromium calls itself HeadlessChrome).
export const CHROME_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36';

export function tempDir(prefix = 'orvane-web-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function makeCert(dir) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
  ], { stdio: 'pipe' });
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createNet();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function sendFile(res, path) {
  res.writeHead(200, { 'Content-Type': TYPES[extname(path)] || 'application/octet-stream', 'Cache-Control': 'no-cache' });
  res.end(readFileSync(path));
}

// Serves web/ at the root; `routes` maps "METHOD /path" (or "/path" for any method) to
// handler(req, body, url) -> {status, json} | {status, text} | {status, html}; `ws` maps a path to
// onSocket(socket, url) for WebSocket upgrades. Every request is recorded in `requests`.
export async function startServer({ tls = true, routes = {}, ws = {} } = {}) {
  const requests = [];
  const handler = async (req, res) => {
    const url = new URL(req.url, 'https://x');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString();
    requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body });
    const route = routes[`${req.method} ${url.pathname}`] || routes[url.pathname];
    if (route) {
      const out = (await route(req, body, url)) || { status: 404, text: 'not found' };
      if (out.html !== undefined) {
        res.writeHead(out.status || 200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(out.html);
      } else if (out.json !== undefined) {
        res.writeHead(out.status || 200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(out.json) + '\n');
      } else {
        res.writeHead(out.status || 200, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end((out.text || '') + '\n');
      }
      return;
    }
    const file = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const path = join(WEB, file);
    if (!file.includes('..') && existsSync(path) && statSync(path).isFile()) return sendFile(res, path);
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('404 page not found\n');
  };
  let server;
  if (tls) {
    const t = tempDir();
    const { key, cert } = makeCert(t.dir);
    t.remove();
    server = createHttps({ key, cert }, handler);
  } else {
    server = createHttp(handler);
  }
  // What the sockets did, for the message of a test whose page did not get through: when each
  // TCP connection came, finished TLS, asked to upgrade, and closed.
  const events = [];
  const t0 = Date.now();
  const note = (what) => {
    events.push(`${Date.now() - t0} ${what}`);
    if (events.length > 200) events.shift();
  };
  // A test process that stalls (its event loop held up) shows here as a gap it notes.
  let tick = Date.now();
  const lag = setInterval(() => {
    const now = Date.now();
    if (now - tick > 600) note(`event loop held ${now - tick - 100} ms`);
    tick = now;
  }, 100);
  lag.unref();
  let serial = 0;
  server.on('connection', (sock) => {
    const n = ++serial;
    sock.orvaneSerial = n;
    note(`tcp ${n}`);
    sock.on('close', () => note(`closed ${n}`));
  });
  server.on('secureConnection', (tls) => note(`tls ${tls._parent?.orvaneSerial ?? '?'}`));
  server.on('tlsClientError', (e) => note(`tls error ${e.code || e.message}`));
  server.on('upgrade', (req, socket) => {
    const url = new URL(req.url, 'https://x');
    note(`upgrade ${url.pathname} on ${socket._parent?.orvaneSerial ?? socket.orvaneSerial ?? '?'}`);
    const on = ws[url.pathname];
    if (!on) return socket.destroy();
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    on(new TinySocket(socket), url);
  });
  const port = await new Promise((res) => server.listen(0, '127.0.0.1', () => res(server.address().port)));
  return {
    port,
    origin: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    requests,
    events,
    eventsSince: (ms) => events.filter((e) => Number(e.split(' ')[0]) >= ms - t0).join(', '),
    close: () => new Promise((res) => {
      server.closeAllConnections && server.closeAllConnections();
      server.close(() => res());
    }),
  };
}

// The server end of one WebSocket: text messages only, which is all signalling uses.
export class TinySocket {
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.queue = [];
    this.waiters = [];
    this.closed = false;
    socket.on('data', (d) => this.onData(d));
    socket.on('close', () => this.onClose());
    socket.on('error', () => this.onClose());
  }
  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      if (this.buf.length < 2) return;
      const op = this.buf[0] & 0x0f;
      let len = this.buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        at = 10;
      }
      const masked = this.buf[1] & 0x80;
      const need = at + (masked ? 4 : 0) + len;
      if (this.buf.length < need) return;
      const mask = masked ? this.buf.subarray(at, at + 4) : null;
      const payload = Buffer.from(this.buf.subarray(at + (masked ? 4 : 0), need));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      this.buf = this.buf.subarray(need);
      if (op === 1) this.push(payload.toString());
      else if (op === 8) this.close();
      else if (op === 9) this.frame(10, payload);
    }
  }
  push(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      msg = { raw: text };
    }
    const w = this.waiters.shift();
    if (w) w.resolve(msg);
    else this.queue.push(msg);
  }
  onClose() {
    if (this.closed) return;
    this.closed = true;
    for (const w of this.waiters.splice(0)) w.resolve(null);
  }
  frame(op, payload) {
    if (this.closed) return;
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | op, len]) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
    if (len >= 126 && len < 65536) {
      head[0] = 0x80 | op;
      head[1] = 126;
      head.writeUInt16BE(len, 2);
    } else if (len >= 65536) {
      head[0] = 0x80 | op;
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(len), 2);
    }
    this.socket.write(Buffer.concat([head, payload]));
  }
  send(obj) {
    this.frame(1, Buffer.from(typeof obj === 'string' ? obj : JSON.stringify(obj)));
  }
  // The next message from the page (parsed), or null once the socket closed.
  next(timeoutMs = 20000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
      const w = { resolve: (m) => (clearTimeout(timer), resolve(m)) };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error('no message from the page in time'));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }
  close() {
    if (!this.closed) {
      try {
        this.frame(8, Buffer.alloc(0));
      } catch {
        /* gone */
      }
      this.socket.end();
    }
    this.onClose();
  }
  drop() {
    this.socket.destroy();
    this.onClose();
  }
}

// A child process with its output collected; kill() ends it.
export function startProcess(cmd, args, { env = {}, cwd } = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const p = { child, output: '', exited: null };
  const add = (d) => {
    p.output += d.toString();
  };
  child.stdout.on('data', add);
  child.stderr.on('data', add);
  p.done = new Promise((res) => child.on('exit', (code, sig) => res((p.exited = { code, sig }))));
  p.kill = async (sig = 'SIGTERM') => {
    if (p.exited) return p.exited;
    child.kill(sig);
    const t = setTimeout(() => child.kill('SIGKILL'), 8000);
    const r = await p.done;
    clearTimeout(t);
    return r;
  };
  return p;
}

export async function waitFor(what, fn, timeoutMs = 30000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, everyMs));
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? ': ' + last.message : ''}`);
}

// What a viewer page shows, for the message of a wait that timed out: the message card, whether
// home or the stage is up, and the last console lines and page errors seen (traceConsole).
export async function pageState(page) {
  const shown = await page
    .evaluate(() => {
      const text = (id) => (document.getElementById(id)?.textContent || '').trim().slice(0, 200);
      const hidden = (id) => document.getElementById(id)?.hidden;
      return {
        home: !hidden('home'),
        stage: !hidden('stage'),
        msg: hidden('msg') === false ? `${text('msg-title')}: ${text('msg-text')} ${text('msg-extra')}`.trim() : '',
        now: Math.round(performance.now()),
        steps: window.__steps || [],
      };
    })
    .catch((e) => ({ unreadable: String(e.message || e) }));
  return JSON.stringify({ ...shown, console: (page.consoleLines || []).slice(-10), errors: page.errors || [] });
}

// Times what a Connect goes through in the page (ms since the page started): the click, the
// key store opening, key generation, the WebSocket's creation, open, error and close. pageState
// reports them. Runs before the page's own script.
export function traceConnectSteps() {
  const trace = (window.__steps = []);
  const at = (what) => trace.push(`${Math.round(performance.now())} ${what}`);
  document.addEventListener('click', (e) => at(`click ${e.target?.id || e.target?.tagName}`), true);
  const open = IDBFactory.prototype.open;
  IDBFactory.prototype.open = function (...args) {
    at('idb open');
    const req = open.apply(this, args);
    req.addEventListener('success', () => at('idb opened'));
    req.addEventListener('error', () => at('idb error'));
    req.addEventListener('blocked', () => at('idb blocked'));
    return req;
  };
  const gen = SubtleCrypto.prototype.generateKey;
  SubtleCrypto.prototype.generateKey = function (...args) {
    at('key generation');
    return gen.apply(this, args).then((k) => (at('key made'), k));
  };
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(...args) {
      at('ws new');
      super(...args);
      this.addEventListener('open', () => at('ws open'));
      this.addEventListener('error', () => at('ws error'));
      this.addEventListener('close', (e) => at(`ws close ${e.code}`));
    }
  };
}

// Keeps the page's console lines (and page errors in page.errors) for pageState.
export function traceConsole(page) {
  page.consoleLines = [];
  page.errors = page.errors || [];
  page.on('console', (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`.slice(0, 300)));
  return page;
}

// Screenshots for a person to look at, when ORVANE_SHOTS names a folder.
export async function shot(page, name) {
  if (process.env.ORVANE_SHOTS) await page.screenshot({ path: `${process.env.ORVANE_SHOTS}/${name}.png` });
}
