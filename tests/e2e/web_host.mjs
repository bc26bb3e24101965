// The real host for browser tests: its own Xvfb display (optionally split into monitors, with a
// known picture on it), its own PulseAudio daemon playing a tone, and build/orvane-remote in
// host mode with fake input and a data folder of its own.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';

import { TOP, freePort, startProcess, tempDir, waitFor } from './web_lib.mjs';

export const HOST_BIN = process.env.ORVANE_HOST_BIN || join(TOP, 'build', 'orvane-remote');

// An XBM bitmap of the whole screen: 1 bits take the foreground colour, 0 bits the background.
function xbm(width, height, bit) {
  const rowBytes = Math.ceil(width / 8);
  const out = [];
  for (let y = 0; y < height; y++) {
    for (let b = 0; b < rowBytes; b++) {
      let v = 0;
      for (let k = 0; k < 8; k++) if (bit(b * 8 + k, y)) v |= 1 << k;
      out.push('0x' + v.toString(16).padStart(2, '0'));
    }
  }
  return `#define s_width ${width}\n#define s_height ${height}\nstatic char s_bits[] = {\n${out.join(',')}\n};\n`;
}

export const RED = [208, 32, 32];
export const BLUE = [32, 64, 208];
const hex = (c) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');

// A virtual display `width` x `height`, split into `monitors` equal monitors side by side. Each
// monitor is filled with its colour (red, blue, red...) and carries a 64 px square of the other
// colour 32 px from its top-left corner.
export async function startDisplay({ width = 1280, height = 720, monitors = 1, dir }) {
  let n = 100 + (process.pid % 400);
  for (; n < 1000; n++) if (!existsSync(`/tmp/.X${n}-lock`) && !existsSync(`/tmp/.X11-unix/X${n}`)) break;
  const display = `:${n}`;
  const xvfb = startProcess('/usr/bin/Xvfb', [display, '-screen', '0', `${width}x${height}x24`, '-dpi', '96', '-nolisten', 'tcp', '-noreset']);
  const env = { DISPLAY: display };
  await waitFor('Xvfb', () => {
    if (xvfb.exited) throw new Error('Xvfb ended: ' + xvfb.output);
    try {
      execFileSync('/usr/bin/xdpyinfo', [], { env: { ...process.env, ...env }, stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  }, 20000);
  const mw = Math.floor(width / monitors);
  for (let i = 0; i < monitors && monitors > 1; i++) {
    const mm = Math.round((mw * 25.4) / 96);
    const hmm = Math.round((height * 25.4) / 96);
    // The first monitor takes Xvfb's one output, so that the screen's own monitor goes away.
    const output = i === 0 ? 'screen' : 'none';
    execFileSync('/usr/bin/xrandr', ['--setmonitor', `mon${i}`, `${mw}/${mm}x${height}/${hmm}+${i * mw}+0`, output], {
      env: { ...process.env, ...env },
      stdio: 'pipe',
    });
  }
  const file = join(dir, 'screen.xbm');
  writeFileSync(
    file,
    xbm(width, height, (x, y) => {
      const i = Math.min(monitors - 1, Math.floor(x / mw));
      const lx = x - i * mw;
      const inSquare = lx >= 32 && lx < 96 && y >= 32 && y < 96;
      const red = i % 2 === 0;
      return red !== inSquare;
    }),
  );
  execFileSync('/usr/bin/xsetroot', ['-bitmap', file, '-fg', hex(RED), '-bg', hex(BLUE)], { env: { ...process.env, ...env }, stdio: 'pipe' });
  return { display, env, monitorWidth: mw, stop: () => xvfb.kill() };
}

// A PulseAudio daemon of the test's own with one null sink, playing a 440 Hz tone into it.
export async function startSound(dir) {
  for (const sub of ['run', 'state', 'xdg']) mkdirSync(join(dir, sub), { recursive: true });
  const sock = join(dir, 'native');
  const env = {
    HOME: dir,
    PULSE_RUNTIME_PATH: join(dir, 'run'),
    PULSE_STATE_PATH: join(dir, 'state'),
    XDG_RUNTIME_DIR: join(dir, 'xdg'),
    XDG_CONFIG_HOME: join(dir, 'xdg'),
  };
  const daemon = startProcess(
    '/usr/bin/pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--log-target=stderr',
      '-L', 'module-null-sink sink_name=out rate=48000', '-L', `module-native-protocol-unix socket=${sock} auth-anonymous=1`],
    { env },
  );
  await waitFor('PulseAudio', () => {
    if (daemon.exited) throw new Error('pulseaudio ended: ' + daemon.output);
    return existsSync(sock);
  }, 20000);
  const clientEnv = { ...env, PULSE_SERVER: 'unix:' + sock };
  const tone = startProcess('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '900', '-f', 'pulse', 'tone'], { env: clientEnv });
  return {
    env: clientEnv,
    stop: async () => {
      await tone.kill();
      await daemon.kill();
    },
  };
}

// GET or POST on the host's HTTPS port, certificate not checked (the host's own is self-signed).
export function hostCall(port, path, { method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port, path, method, rejectUnauthorized: false, headers: method === 'POST' ? { 'X-Orvane': '1', 'Content-Type': 'application/json' } : {} },
      (res) => {
        let data = '';
        res.on('data', (d) => (data += d));
        res.on('end', () => {
          let json = null;
          try {
            json = JSON.parse(data);
          } catch {
            json = null;
          }
          resolve({ status: res.statusCode, text: data, json });
        });
      },
    );
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('timeout')));
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// A host announces itself by broadcast on every private network of the machine and binds the
// ports of its settings, so tests start one only in a network namespace of their own: true when
// this process runs in the one tests/support/private-net made (CTest runs each test through it),
// which it names in ORVANE_PRIVATE_NET.
export function inPrivateNetwork() {
  const want = process.env.ORVANE_PRIVATE_NET;
  return Boolean(want) && readlinkSync('/proc/self/ns/net') === want;
}

// The host on a display, with fake input (or XTest on that display with input 'real').
// settings go into host.json before it starts. With cpu set, the host and its encoders run on
// that CPU only. restart() stops the host program and starts it again with the same folder and
// port, as a person restarting it would.
export async function startHost({ width = 1280, height = 720, monitors = 1, settings = {}, sound = true, input = 'fake', cpu } = {}) {
  if (!existsSync(HOST_BIN)) throw new Error(`no host program at ${HOST_BIN}: build it first`);
  if (!inPrivateNetwork()) {
    throw new Error('a test host must run in a network namespace of its own: run the test through tests/support/private-net (CTest does)');
  }
  const tmp = tempDir('orvane-web-host-');
  const parts = [];
  try {
    const screen = await startDisplay({ width, height, monitors, dir: tmp.dir });
    parts.push(screen);
    const audio = sound ? await startSound(join(tmp.dir, 'pulse')) : null;
    if (audio) parts.push(audio);
    const data = join(tmp.dir, 'data');
    mkdirSync(data, { recursive: true });
    const port = await freePort();
    // Below the kernel's ephemeral ports (32768 on), where the host's own loopback sockets for
    // its encoders land and could take a port of the range.
    const udp = 20000 + Math.floor(Math.random() * 12000);
    writeFileSync(
      join(data, 'host.json'),
      JSON.stringify({ name: 'Test host', port, udp_ports: [udp, udp + 19], ...settings }, null, 1),
    );
    const launch = async () => {
      const argv = ['host', '--data', data, `--input=${input}`];
      const p = startProcess(cpu === undefined ? HOST_BIN : '/usr/bin/taskset', cpu === undefined ? argv : ['-c', String(cpu), HOST_BIN, ...argv], {
        env: { ...screen.env, ...(audio ? audio.env : {}), XDG_CONFIG_HOME: join(tmp.dir, 'xdg') },
      });
      await waitFor('the host to answer', async () => {
        if (p.exited) throw new Error('host ended: ' + p.output);
        const r = await hostCall(port, '/api/info').catch(() => null);
        return r && r.status === 200;
      }, 30000);
      return p;
    };
    let host = await launch();
    let earlier = '';
    const hostPart = { kill: () => host.kill() };
    parts.push(hostPart);
    return {
      port,
      data,
      origin: `https://127.0.0.1:${port}`,
      get process() {
        return host;
      },
      screen,
      log: () => earlier + host.output,
      restart: async () => {
        await host.kill('SIGINT');
        earlier += host.output;
        host = await launch();
      },
      // The host's settings file as it stands (trusted devices live there).
      config: () => JSON.parse(readFileSync(join(data, 'host.json'), 'utf8')),
      state: async () => (await hostCall(port, '/api/admin/state')).json,
      stop: async () => {
        for (const p of parts.reverse()) await (p.stop ? p.stop() : p.kill());
        tmp.remove();
      },
    };
  } catch (e) {
    for (const p of parts.reverse()) await (p.stop ? p.stop() : p.kill());
    tmp.remove();
    throw e;
  }
}
