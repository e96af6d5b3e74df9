#!/usr/bin/env bash
# Takes the README's pictures: settool under a virtual display, connected to
# receiver-sim, on each visible page and on the Lab Test grid after presses.
# Usage: scripts/screenshots.sh [OUTPUT_FOLDER]   (default: docs/)
# It steers settool-probe, the program with the tests' probe, which every
# build with the tests has (scripts/build.sh, as scripts/test.sh makes it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bin="$build/bin"
if [ ! -x "$bin/settool-probe" ]; then
  echo "screenshots: $bin/settool-probe is missing; run: bash scripts/build.sh" >&2
  exit 1
fi
out="${1:-$root/docs}"
mkdir -p "$out"

if [ -z "${SETTOOL_SHOTS_IN_XVFB:-}" ]; then
  export SETTOOL_SHOTS_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

work="$(mktemp -d)"
cleanup() {
  [ -n "${tool_pid:-}" ] && kill "$tool_pid" 2>/dev/null || true
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "${feed_pid:-}" ] && kill "$feed_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/ports"
mkfifo "$work/keys" "$work/control"
"$bin/receiver-sim" --port 3 --dir "$work/ports" --channel 5 --bank 70 <"$work/keys" >/dev/null 2>"$work/sim.log" &
sim_pid=$!
exec 3>"$work/keys"

SETTOOL_PORTS="$work/ports" SETTOOL_STATE_FILE="$work/state" SETTOOL_TEST_CONTROL="$work/control" \
SETTOOL_REGISTRY="$work/registry" "$bin/settool-probe" 2>"$work/settool.log" &
tool_pid=$!

wait_for() { # wait_for REGEX: until the state file matches
  for _ in $(seq 1 300); do
    grep -qE "$1" "$work/state" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "screenshots: timed out waiting for $1" >&2
  return 1
}
control() { printf '%s\n' "$1" >"$work/control"; sleep 0.3; }
shot() {
  local id
  id="$(xwininfo -root -tree | awk '/"RF Host\/Handset Setting"/ {print $1; exit}')"
  import -window "$id" "$out/$1"
  echo "$out/$1"
}

wait_for '^Label1	text=Connected'
echo "press 1:0x0080 7:0x0002 7:0x0010 12:0x0400 23:0x2000 50:0x4000 7:0x0001" >&3
wait_for '^Label18	text=7/3'
shot settool.png
control "select PageControl1 1"; shot host-setting.png
control "select PageControl1 2"; shot handset-status.png
control "key Ctrl+Shift+T"; shot test-log.png
control "key Ctrl+Shift+L"; control "click CheckBox1"; sleep 0.3; shot lab-test.png
