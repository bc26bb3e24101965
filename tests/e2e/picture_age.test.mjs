// The picture is never late: the host and its encoder confined to one CPU beside a busy loop
// (as on a machine with other work), 1280x720 at 60 fps with moving noise beside a number that
// changes every second, and the browser client showing it. Every number painted during a
// minute must appear in the viewer soon after it was painted. Before the capture chain dropped
// frames at the grab, the encoder fell behind for ever here (a median of 1.1 s over the minute,
// 2 s at its end) while the overlay showed some 50 ms; with the chain mended the median is
// near 85 ms and the slowest change near 120 ms.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { measureAge } from './picture_age.mjs';
import { inPrivateNetwork } from './web_host.mjs';

// The bound. Calm, the picture is some 60 ms old; on a shared CPU each frame waits for its
// share of it, and the host restarts or lowers an encoder whose frames stay over 150 ms. The
// median must stay within a few frames of work, and no number may come later than one second.
const P50_MS = 400;
const MAX_MS = 1000;

test('with the host on one busy CPU the picture stays young for a minute', { timeout: 240000 }, async () => {
  assert.ok(inPrivateNetwork(), 'run through tests/support/private-net');
  const r = await measureAge({ seconds: 60, contention: true });
  const summary = `p50 ${r.p50_ms} ms, p99 ${r.p99_ms} ms, max ${r.max_ms} ms over ${r.numbers} numbers ` +
    `(${r.unseen} never shown), ${r.fps_shown} fps shown, host on CPU ${r.host_cpu}; ` +
    `host: ${JSON.stringify(r.host_log)}; ages ${JSON.stringify(r.ages)}`;
  console.log(summary);
  assert.ok(r.numbers >= 55, summary);
  assert.ok(r.p50_ms <= P50_MS, `median age over ${P50_MS} ms: ${summary}`);
  assert.ok(r.max_ms <= MAX_MS, `a number came later than ${MAX_MS} ms: ${summary}`);
  // What the viewer is told covers the whole way: the host's part is in the overlay.
  assert.match(r.hud, /capture → your screen \d+ ms \(host \d+ ms\)/, r.hud);
});
