// The one way the test and measurement scripts start a browser: Debian's Chromium through
// playwright-core, headless, with the flags every one of them needs. A caller names what is its
// own (extra flags, ignoring certificate errors, fake media devices) in the options:
//   launchChromium(options)        -> a playwright Browser
//   launchChromiumServer(options)  -> {server, browser}: the browser in a server of its own, for
//                                     a script that must kill it without a word
//                                     (server.process().kill('SIGKILL'))
// options: { args: [flags], ignoreCertificateErrors: false, fakeMedia: false, headless: true }
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

// Flags of every test browser. No first-run work and no traffic of its own (background
// fetches, component updates, sync), so that it says nothing the test did not ask for.
// WebRTC on loopback: local addresses unhidden (with mDNS names the host cannot reach the
// browser and it never connects) and loopback candidates allowed. Sound plays without a
// user gesture.
export const BASE_ARGS = [
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
];

// For a page that asks for a camera or a microphone: fake devices, the prompt answered yes.
export const FAKE_MEDIA_ARGS = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'];

// The browser program: $ORVANE_CHROMIUM when set, else Debian's (scripts/setup installs it).
// A missing browser fails the run with its name rather than a skip.
export function chromiumPath() {
  const candidates = process.env.ORVANE_CHROMIUM
    ? [process.env.ORVANE_CHROMIUM]
    : ['/usr/bin/chromium', '/usr/bin/chromium-browser'];
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`chromium is needed: none of ${candidates.join(', ')} exists`);
  return found;
}

export function chromiumArgs({ args = [], ignoreCertificateErrors = false, fakeMedia = false, headless = true } = {}) {
  const out = [...BASE_ARGS];
  if (headless) out.unshift('--headless');
  if (ignoreCertificateErrors) out.push('--ignore-certificate-errors');
  if (fakeMedia) out.push(...FAKE_MEDIA_ARGS);
  out.push(...args);
  // As root (test machines, containers) Chromium's sandbox cannot start.
  if (process.getuid && process.getuid() === 0) out.push('--no-sandbox');
  return out;
}

// As root the browser is started through chromium-unraised, which takes away the right to raise
// thread priorities (see there); as another user it has no such right anyway.
const UNRAISED = fileURLToPath(new URL('./chromium-unraised', import.meta.url));

function launchOptions(options) {
  const program = chromiumPath();
  const asRoot = process.getuid && process.getuid() === 0;
  return {
    executablePath: asRoot ? UNRAISED : program,
    env: asRoot ? { ...process.env, ORVANE_CHROMIUM_PROGRAM: program } : process.env,
    headless: options.headless ?? true,
    args: chromiumArgs(options),
  };
}

export function launchChromium(options = {}) {
  return chromium.launch(launchOptions(options));
}

export async function launchChromiumServer(options = {}) {
  const server = await chromium.launchServer(launchOptions(options));
  try {
    const browser = await chromium.connect(server.wsEndpoint());
    return { server, browser };
  } catch (e) {
    await server.close().catch(() => {});
    throw e;
  }
}
