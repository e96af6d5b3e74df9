#!/usr/bin/env bash
# Installs what is missing, builds, and runs settool.
# With no receiver attached (no USB/ACM serial adapter and no SETTOOL_PORTS),
# the receiver simulator stands in for one on COM3 and presses a few keys.
# With no display, it runs under a virtual one and saves a screenshot.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
bin="${BUILD_DIR:-$root/build}/bin"
out="$root/out"
mkdir -p "$out"

if [ -z "${DISPLAY:-}" ] && [ -z "${SETTOOL_IN_XVFB:-}" ]; then
  export SETTOOL_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

sim_pid=""
feeder_pid=""
cleanup() {
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "${fifo_dir:-}" ] && rm -rf "$fifo_dir"
}
trap cleanup EXIT

if [ -z "${SETTOOL_PORTS:-}" ] && ! ls /dev/ttyUSB* /dev/ttyACM* >/dev/null 2>&1; then
  fifo_dir="$(mktemp -d)"
  export SETTOOL_PORTS="$fifo_dir/ports"
  mkdir -p "$SETTOOL_PORTS"
  mkfifo "$fifo_dir/keys"
  # The simulator reads its commands from the FIFO: a few presses once the
  # tool has had time to find it.
  "$bin/receiver-sim" --port 3 <"$fifo_dir/keys" >"$out/receiver-sim.log" 2>&1 &
  sim_pid=$!
  (
    exec 3>"$fifo_dir/keys"
    sleep 4
    echo "press 1:0x0080 2:0x0002 7:0x0010" >&3
    sleep 1
    echo "press 7:0x0400" >&3
    exec sleep 600
  ) &
  feeder_pid=$!
  echo "No receiver attached: receiver-sim plays one on COM3 (log: $out/receiver-sim.log)." >&2
fi

if [ -n "${SETTOOL_IN_XVFB:-}" ]; then
  "$bin/settool" &
  tool_pid=$!
  sleep 7
  window="$(xwininfo -root -tree | awk '/"RF Host\/Handset Setting"/ {print $1; exit}')"
  import -window "${window:-root}" "$out/settool.png"
  kill -TERM "$tool_pid" 2>/dev/null || true
  wait "$tool_pid" 2>/dev/null || true
  echo "No display: settool ran under a virtual display; screenshot saved to $out/settool.png" >&2
else
  "$bin/settool"
fi
