// What the tests of a page against the real host share: a page that keeps its uncaught errors,
// the colours of the pictures it shows, a wait for a line of the host's log, and the private
// network address that the host's invite links name.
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
