#!/usr/bin/env bash
# Takes the README's pictures of the window at the desk: under a dark colour
# scheme (qt6ct's "darker" with Fusion), under the Adwaita-HighContrastInverse
# style, and at display scale 2 on a 1280x1024 screen (the whole screen, to
# show that the window lies inside it). Each run is connected to receiver-sim
# and shows the HS Setting page and, after a few presses, Handset Status. At
# scale 1.5 the whole screen is taken with "Enable Lab Test Mode" ticked: the
# window widened for the grid stays inside the screen.
# Usage: scripts/screenshots-desk.sh [OUTPUT_FOLDER]   (default: docs/)
# Needs settool-probe (scripts/build.sh builds it with the tests) and the
# packages qt6ct and adwaita-qt6 (scripts/setup.sh installs them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/screens.sh"
need settool-probe
mkdir -p "${1:-$root/docs}"
out="$(cd "${1:-$root/docs}" && pwd)"
in_xvfb "$out"

make_work
# qt6ct reads its settings from the configuration folder.
mkdir -p "$work/config/qt6ct"
cat >"$work/config/qt6ct/qt6ct.conf" <<CONF
[Appearance]
color_scheme_path=/usr/share/qt6ct/colors/darker.conf
custom_palette=true
style=Fusion
CONF

# shoot NAME [VAR=VALUE...]: settool with those variables, on two pages.
shoot() {
  local name="$1"
  shift
  local run="$work/$name"
  start_sim "$run" --channel 5 --bank 70
  start_tool "$run" "$@"
  wait_for '^Label1	text=Connected'
  control "settext Edit5 12"
  if [ "$name" = scale2 ]; then
    shot_screen settool-scale2.png
  elif [ "$name" = scale15 ]; then
    control "key Ctrl+Shift+L"
    control "click CheckBox1"
    wait_for '^CheckBox1	.*checked=1'
    sleep 0.3
    shot_screen lab-test-scale15.png
  else
    shot "settool-$name.png"
    echo "press 7:0x0002 12:0x0400 7:0x0010" >&3
    wait_for '^Label18	text=7/2'
    control "select PageControl1 2"
    shot "handset-status-$name.png"
  fi
  stop_started
}

shoot dark XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORMTHEME=qt6ct
shoot contrast QT_STYLE_OVERRIDE=Adwaita-HighContrastInverse
shoot scale2 QT_SCALE_FACTOR=2
shoot scale15 QT_SCALE_FACTOR=1.5
