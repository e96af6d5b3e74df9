#!/usr/bin/env bash
# Takes the README's pictures: settool under a virtual display, connected to
# receiver-sim, on each visible page and on the Lab Test grid after presses.
# Usage: scripts/screenshots.sh [OUTPUT_FOLDER]   (default: docs/)
# It steers settool-probe, the program with the tests' probe, which every
# build with the tests has (scripts/build.sh, as scripts/test.sh makes it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/screens.sh"
need settool-probe
out="${1:-$root/docs}"
mkdir -p "$out"
in_xvfb "$@"

make_work
start_sim "$work" --channel 5 --bank 70
start_tool "$work"

wait_for '^Label1	text=Connected'
echo "press 1:0x0080 7:0x0002 7:0x0010 12:0x0400 23:0x2000 50:0x4000 7:0x0001" >&3
wait_for '^Label18	text=7/3'
shot settool.png
control "select PageControl1 1"; shot host-setting.png
control "select PageControl1 2"; shot handset-status.png
control "key Ctrl+Shift+T"; shot test-log.png
control "key Ctrl+Shift+L"; control "click CheckBox1"; sleep 0.3; shot lab-test.png
