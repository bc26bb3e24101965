// One headless Chromium page that an end-to-end test drives line by line.
//
// Usage: node page_driver.mjs <command fifo>
// Each line of the fifo is a JSON object with an "id" and one of:
//   "goto": URL     open the URL (certificate errors ignored: the host's certificate is its own)
//                   and load viewer.js into it
//   "js": text      evaluate the expression in the page (a promise is awaited)
//   "vanish": true  kill the browser without a word, as a viewer that loses power
// and gets one answer line on standard output: "@@R<id> <json>" or "@@E<id> <message>".
// The page's console goes to standard error. The driver ends when the fifo closes.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromiumServer } from './chromium.mjs';

const [fifo] = process.argv.slice(2);
const viewer = path.join(path.dirname(fileURLToPath(import.meta.url)), 'viewer.js');

// A server of its own, so that "vanish" can kill the browser.
const { server, browser } = await launchChromiumServer();
const context = await browser.newContext({ ignoreHTTPSErrors: true });
const page = await context.newPage();
page.on('console', (m) => console.error('page: ' + m.text()));
page.on('pageerror', (e) => console.error('page error: ' + e.message));
console.log('@@READY');

const lines = readline.createInterface({ input: fs.createReadStream(fifo) });
for await (const line of lines) {
  if (!line.trim()) continue;
  const cmd = JSON.parse(line);
  try {
    let result = null;
    if (cmd.goto) {
      await page.goto(cmd.goto);
      await page.addScriptTag({ path: viewer });
    } else if (cmd.js) {
      result = await page.evaluate(cmd.js);
    } else if (cmd.vanish) {
      server.process().kill('SIGKILL');
      console.log(`@@R${cmd.id} null`);
      process.exit(0);
    }
    console.log(`@@R${cmd.id} ` + JSON.stringify(result === undefined ? null : result));
  } catch (err) {
    console.log(`@@E${cmd.id} ` + String(err && err.message ? err.message : err).split('\n')[0]);
  }
}
await browser.close().catch(() => {});
await server.close().catch(() => {});
