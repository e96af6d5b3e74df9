#!/usr/bin/env bash
# Takes the README's pictures of the notification icon: settool connected to
# receiver-sim under a virtual display whose tray is the tests' tray-host,
# the icon with its tooltip, then its menu opened by a right click.
# Usage: scripts/screenshots-tray.sh [OUTPUT_FOLDER]   (default: docs/)
# Needs a build with the tests (scripts/build.sh): settool-probe, tray-host.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bin="$build/bin"
for program in settool-probe tray-host receiver-sim; do
  if [ ! -x "$bin/$program" ]; then
    echo "screenshots-tray: $bin/$program is missing; run: bash scripts/build.sh" >&2
    exit 1
  fi
done
out="${1:-$root/docs}"
mkdir -p "$out"

if [ -z "${SETTOOL_SHOTS_IN_XVFB:-}" ]; then
  export SETTOOL_SHOTS_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

work="$(mktemp -d)"
cleanup() {
  for pid in ${tool_pid:-} ${sim_pid:-} ${tray_pid:-}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/ports"
"$bin/tray-host" >"$work/tray.out" 2>"$work/tray.err" &
tray_pid=$!
"$bin/receiver-sim" --port 3 --dir "$work/ports" --no-handshake >/dev/null 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 1 100); do grep -q ready "$work/sim.log" 2>/dev/null && break; sleep 0.05; done
SETTOOL_PORTS="$work/ports" SETTOOL_STATE_FILE="$work/state" SETTOOL_REGISTRY="$work/registry" \
  "$bin/settool-probe" 2>"$work/settool.log" &
tool_pid=$!

wait_for() { # wait_for REGEX: until the state file matches
  for _ in $(seq 1 300); do
    grep -qE "$1" "$work/state" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "screenshots-tray: timed out waiting for $1" >&2
  return 1
}
wait_for '^Label1	text=Connected'
wait_for '	tray=1	'
# The tray's strip is the top right corner; the icon is its first.
strip=$(xwininfo -root -tree | awk '/120x26\+1160\+0/ {print $1; exit}')
[ -n "$strip" ] || { echo "screenshots-tray: no tray strip" >&2; exit 1; }
xdotool mousemove 1173 13
sleep 1.5 # the tooltip shows after the pointer rests
import -window root -crop 460x60+820+0 "$work/tray.png" && convert "$work/tray.png" +repage -scale 200% "$out/tray.png"
echo "$out/tray.png"
xdotool click 3
sleep 0.5
import -window root -crop 460x90+820+0 "$work/menu.png" && convert "$work/menu.png" +repage -scale 200% "$out/tray-menu.png"
echo "$out/tray-menu.png"
xdotool key Escape
