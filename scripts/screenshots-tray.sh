#!/usr/bin/env bash
# Takes the README's pictures of the notification icon: settool connected to
# receiver-sim under a virtual display whose tray is the tests' tray-host,
# the icon with its tooltip, then its menu opened by a right click.
# Usage: scripts/screenshots-tray.sh [OUTPUT_FOLDER]   (default: docs/)
# Needs a build with the tests (scripts/build.sh): settool-probe, tray-host.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/screens.sh"
need settool-probe tray-host receiver-sim
out="${1:-$root/docs}"
mkdir -p "$out"
in_xvfb "$@"

make_work
"$bin/tray-host" >"$work/tray.out" 2>"$work/tray.err" &
started+=($!)
start_sim "$work" --no-handshake
start_tool "$work"

wait_for '^Label1	text=Connected'
wait_for '	tray=1	'
# The tray's strip is the top right corner; the icon is its first.
strip=$(xwininfo -root -tree | awk '/120x26\+1160\+0/ {print $1; exit}')
[ -n "$strip" ] || { echo "$me: no tray strip" >&2; exit 1; }
tray_shots 1173 13 460x60+820+0 460x90+820+0 0.5 ""
