#!/usr/bin/env bash
# Measures the host's CPU and memory per Chromium viewer of one shared 8 Mbit/s stream.
# Usage: bench/viewer_cost.sh [viewer counts, e.g. 1,4,8] [seconds per window] [kbit/s]
# Turns benchmarks on in the build folder and builds the program; needs scripts/setup (ffmpeg,
# chromium, playwright-core).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
"$top/scripts/configure" "$build" -DORVANE_BENCH=ON >/dev/null
cmake --build "$build" --target viewer_cost >/dev/null
# A network namespace of its own: its ports and UDP counters are the measurement's alone.
exec "$top/tests/support/private-net" "$build/bench/viewer_cost" "${1:-1,4,8}" "${2:-15}" "${3:-8000}"
