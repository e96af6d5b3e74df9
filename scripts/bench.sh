#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark under a virtual
# display. One line per figure: the figure, its unit, and its ratio to the
# limit the line or the scan's own waits set. Takes about four minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
# The latency figures read the program's state through settool-probe.
bash "$root/scripts/build.sh"
bin="${BUILD_DIR:-$root/build}/bin"
xvfb() { xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"; }
xvfb env QT_QPA_PLATFORM=xcb "$bin/bench_throughput" 2>/dev/null | grep -E '^(throughput|cost|memory)'
xvfb "$bin/bench_latency" 500 2>/dev/null | grep -E '^(latency|scan|plug)'
xvfb "$bin/bench_stream" 10 2>/dev/null | grep -E '^stream'
"$bin/bench_registry" 80000 | grep -E '^registry'
