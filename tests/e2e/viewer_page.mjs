// What the tests of a page against the real host share: a page that keeps its uncaught errors,
// the colours of the pictures it shows and the middle of an element, a wait for a line of the
// host's log, the end of the browser and the host, and the private network address that the
// host's invite links name.
import { execFileSync } from 'node:child_process';

import { waitFor } from './web_lib.mjs';

// page.errors collects the page's uncaught errors, for the tests to find none.
export function keepErrors(page) {
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

// A page of a browser context of its own (options as Playwright's newContext), keeping its errors.
export async function newPage(browser, options) {
  const context = await browser.newContext(options);
  return keepErrors(await context.newPage());
}

// Each channel of rgb within tol of want's: the encoder does not keep the display's colours exact.
export const near = (rgb, want, tol = 48) => rgb.every((v, i) => Math.abs(v - want[i]) <= tol);

// The colours at points of every shown video that selector matches, in the video's own pixels,
// by monitor.
export function pixels(page, selector, points) {
  return page.evaluate(
    ({ selector, points }) => {
      return [...document.querySelectorAll(selector)]
        .filter((v) => !v.hidden && v.videoWidth > 0)
        .map((v) => {
          const c = document.createElement('canvas');
          c.width = v.videoWidth;
          c.height = v.videoHeight;
          const g = c.getContext('2d');
          g.drawImage(v, 0, 0);
          return {
            mon: Number(v.dataset.mon),
            w: v.videoWidth,
            h: v.videoHeight,
            px: points.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)]),
          };
        })
        .sort((a, b) => a.mon - b.mon);
    },
    { selector, points },
  );
}

// The middle of the first element that selector matches, in the page's coordinates.
export function middleOf(page, selector) {
  return page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
}

// Ends a test file's browser and host (printing the host's log first with ORVANE_DEBUG set);
// either may never have started.
export async function closeBrowserAndHost(browser, host) {
  if (process.env.ORVANE_DEBUG && host) console.log(host.log());
  await browser?.close();
  await host?.stop();
}

// Waits until the host's log holds text.
export function hostLogHas(host, text, timeoutMs) {
  return waitFor(`host log "${text}"`, () => host.log().includes(text), timeoutMs);
}

// The test's namespace gets a private network address of its own, 192.168.77.1 (both ends of a
// veth pair up, no IPv6 link-local address), before the host and Chromium start.
export function lanAddress() {
  const ip = (...a) => execFileSync('/usr/sbin/ip', a, { stdio: 'pipe' });
  ip('link', 'add', 'orv-lan0', 'type', 'veth', 'peer', 'name', 'orv-lan1');
  ip('link', 'set', 'orv-lan0', 'addrgenmode', 'none');
  ip('link', 'set', 'orv-lan1', 'addrgenmode', 'none');
  ip('addr', 'add', '192.168.77.1/24', 'dev', 'orv-lan0');
  ip('link', 'set', 'orv-lan1', 'up');
  ip('link', 'set', 'orv-lan0', 'up');
}
