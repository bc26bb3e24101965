// Remote support as the owner and the person helped meet it: a package made through the admin
// API of the real host (its own display), the support program (build/orvane-remote support) on
// a second display in another network namespace, reaching the host over a veth pair only, and
// the owner's browser page. The page lists the waiting person, connects; the person allows it
// at the program's terminal (ORVANE_SUPPORT_ASK=terminal: the question is asked on standard
// input rather than in a window); the person's screen arrives in the page and the owner's click
// reaches the person's display (XTest there). A refusal ends the next try with its text.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { HOST_BIN, RED, hostCall, inPrivateNetwork, startDisplay, startHost } from './web_host.mjs';
import { middleOf, newPage } from './viewer_page.mjs';
import { CHROME_UA, launchChromium, pageState, shot, startProcess, tempDir, waitFor } from './web_lib.mjs';

const NS = `orvsup${process.pid}`;
const ip = (...a) => execFileSync('/usr/sbin/ip', a, { stdio: 'pipe' });

let host;
let browser;
let page;
let person; // the person's display
let program; // the support program
let tmp;

// The host's LAN: 192.168.77.1 here, 192.168.77.2 in the person's namespace, nothing else.
function personsNetwork() {
  ip('netns', 'add', NS);
  ip('link', 'add', 'orv-sup0', 'type', 'veth', 'peer', 'name', 'orv-sup1');
  ip('link', 'set', 'orv-sup0', 'addrgenmode', 'none');
  ip('link', 'set', 'orv-sup1', 'addrgenmode', 'none');
  ip('link', 'set', 'orv-sup1', 'netns', NS);
  ip('addr', 'add', '192.168.77.1/24', 'dev', 'orv-sup0');
  ip('link', 'set', 'orv-sup0', 'up');
  ip('-n', NS, 'link', 'set', 'lo', 'up');
  ip('-n', NS, 'addr', 'add', '192.168.77.2/24', 'dev', 'orv-sup1');
  ip('-n', NS, 'link', 'set', 'orv-sup1', 'up');
  ip('-n', NS, 'route', 'add', 'default', 'via', '192.168.77.1');
}

// The support program in the person's namespace, its question answered through stdin.
function startSupport(pkgFile, data, display) {
  const child = spawn(
    '/usr/sbin/ip',
    ['netns', 'exec', NS, HOST_BIN, 'support', '--data', data, '--input=real', pkgFile],
    { env: { ...process.env, ...display.env, ORVANE_SUPPORT_ASK: 'terminal', XDG_CONFIG_HOME: join(data, 'xdg') }, stdio: ['pipe', 'pipe', 'pipe'] },
  );
  const p = { child, output: '', exited: null };
  child.stdout.on('data', (d) => (p.output += d.toString()));
  child.stderr.on('data', (d) => (p.output += d.toString()));
  p.done = new Promise((res) => child.on('exit', (code, sig) => res((p.exited = { code, sig }))));
  p.questions = () => p.output.split('wants to see and control this PC. Allow?').length - 1;
  p.answer = (line) => child.stdin.write(line + '\n');
  p.kill = async () => {
    if (p.exited) return p.exited;
    child.kill('SIGINT');
    const t = setTimeout(() => child.kill('SIGKILL'), 8000);
    const r = await p.done;
    clearTimeout(t);
    return r;
  };
  return p;
}

before(async () => {
  if (!inPrivateNetwork()) throw new Error('run through tests/support/private-net (CTest does)');
  personsNetwork();
  tmp = tempDir('orvane-support-');
  host = await startHost({ width: 1280, height: 720, sound: false, settings: { name: 'Owner PC', fps: 30, encoder: 'software' } });
  person = await startDisplay({ width: 1280, height: 720, dir: tmp.dir });
  browser = await launchChromium();
  page = await newPage(browser, { userAgent: CHROME_UA, viewport: { width: 1100, height: 800 } });
});

after(async () => {
  if (process.env.ORVANE_DEBUG) console.log(host?.log(), program?.output);
  await browser?.close();
  await program?.kill();
  await person?.stop();
  await host?.stop();
  tmp?.remove();
  try {
    ip('netns', 'del', NS);
  } catch {
    // already gone
  }
});

const admin = (action, body) => hostCall(host.port, '/api/admin/' + action, { method: 'POST', body });

// Connect on the page's list of waiting people, once the person is listed.
async function connectToPerson() {
  await page.waitForSelector('#help-card:not([hidden]) li', { timeout: 30000 });
  assert.equal(await page.textContent('#help-list .name'), 'Grandma');
  await page.click('#help-list button', { noWaitAfter: true });
}

test('the person waits at the hub, allows the owner, who sees and clicks that display', async () => {
  const made = await admin('supportpkg', { Name: 'Grandma' });
  assert.equal(made.status, 200, made.text);
  assert.deepEqual(made.json.hubs, [`https://192.168.77.1:${host.port}`]);
  const data = join(tmp.dir, 'support');
  mkdirSync(data, { recursive: true });
  const udp = 20000 + Math.floor(Math.random() * 12000);
  writeFileSync(join(data, 'host.json'), JSON.stringify({ fps: 30, encoder: 'software', no_audio: true, udp_ports: [udp, udp + 9] }));
  const pkgFile = join(tmp.dir, 'support.json');
  writeFileSync(pkgFile, made.text);
  program = startSupport(pkgFile, data, person);
  await waitFor('the person waiting at the hub', async () => {
    if (program.exited) throw new Error('support program ended: ' + program.output);
    return (await host.state()).support_waiting.length === 1;
  }, 30000);
  assert.equal((await host.state()).support_waiting[0].name, 'Grandma');
  // Nothing of the person's PC is reachable over the network: the program listens on no port.
  assert.equal(execFileSync('/usr/sbin/ip', ['netns', 'exec', NS, 'ss', '-Hltn']).toString().trim(), '');

  await page.goto(host.origin + '/');
  await connectToPerson();
  await waitFor('the question at the person\'s PC', () => program.questions() === 1, 30000);
  assert.match(program.output, /Owner PC wants to see and control this PC\. Allow\?/);
  program.answer(''); // Return: Allow is the default
  await waitFor('the person\'s picture', () =>
    page.evaluate(() => [...document.querySelectorAll('video.screen')].some((v) => !v.hidden && v.videoWidth > 0 && v.currentTime > 0)),
  60000).catch(async (e) => {
    throw new Error(`${e.message}; page: ${JSON.stringify(await pageState(page))}; program: ${program.output}`);
  });
  await shot(page, 'support-picture');
  // The person's screen: red with a blue square near the corner.
  let px = null;
  await waitFor('the person\'s colour', async () => {
    px = await page.$eval('video.screen:not([hidden])', (v) => {
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      // Off the middle, where the pointer is drawn.
      return [...g.getImageData((c.width * 3) >> 2, (c.height * 3) >> 2, 1, 1).data.slice(0, 3)];
    });
    return px.every((v, i) => Math.abs(v - RED[i]) < 40);
  }, 30000).catch((e) => {
    throw new Error(`${e.message}: the picture there is ${px}`);
  });

  // A click in the picture is a button press on the person's display.
  const watch = startProcess('/usr/bin/xev', ['-root', '-event', 'button'], { env: person.env });
  try {
    const box = await middleOf(page, 'video.screen:not([hidden])');
    await waitFor('the click on the person\'s display', async () => {
      await page.mouse.click(box.x, box.y);
      return watch.output.includes('ButtonPress event');
    }, 30000, 1000);
  } finally {
    await watch.kill();
  }
  assert.match(host.log(), /support: connecting to Grandma/);
});

test('a refusal at the person\'s PC ends the owner\'s try with its text', async () => {
  await page.click('#bar >> text=Disconnect', { noWaitAfter: true }).catch(async () => {
    await page.keyboard.press('Control+Alt+Shift+D');
  });
  await waitFor('home again', () => page.isVisible('#home'), 30000);
  // The program goes back to the hub by itself.
  await waitFor('the person waiting again', async () => (await host.state()).support_waiting.length === 1, 30000);
  await connectToPerson();
  await waitFor('the second question', () => program.questions() === 2, 30000);
  program.answer('refuse');
  await waitFor('the refusal\'s text', async () => (await page.textContent('#msg-text')).includes('They did not accept.'), 30000)
    .catch(async (e) => {
      throw new Error(`${e.message}; page: ${JSON.stringify(await pageState(page))}`);
    });
  assert.match(program.output, /support: .* was not accepted/);
  assert.deepEqual(page.errors, []);
});
