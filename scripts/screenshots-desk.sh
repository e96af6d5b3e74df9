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
build="${BUILD_DIR:-$root/build}"
bin="$build/bin"
if [ ! -x "$bin/settool-probe" ]; then
  echo "screenshots-desk: $bin/settool-probe is missing; run: bash scripts/build.sh" >&2
  exit 1
fi
mkdir -p "${1:-$root/docs}"
out="$(cd "${1:-$root/docs}" && pwd)"

if [ -z "${SETTOOL_SHOTS_IN_XVFB:-}" ]; then
  export SETTOOL_SHOTS_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$out"
fi

work="$(mktemp -d)"
tool_pid="" sim_pid=""
stop() {
  [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null && wait "$tool_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  tool_pid="" sim_pid=""
  exec 3>&- 2>/dev/null || true
  return 0
}
trap 'stop; rm -rf "$work"' EXIT

# qt6ct reads its settings from the configuration folder.
mkdir -p "$work/config/qt6ct"
cat >"$work/config/qt6ct/qt6ct.conf" <<EOF
[Appearance]
color_scheme_path=/usr/share/qt6ct/colors/darker.conf
custom_palette=true
style=Fusion
EOF

wait_for() { # wait_for REGEX: until the state file matches
  for _ in $(seq 1 300); do
    grep -qE "$1" "$run/state" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "screenshots-desk: timed out waiting for $1" >&2
  return 1
}
control() { printf '%s\n' "$1" >"$run/control"; sleep 0.3; }
window_id() { xwininfo -root -tree | awk '/"RF Host\/Handset Setting"/ {print $1; exit}'; }

# shoot NAME [VAR=VALUE...]: settool with those variables, on two pages.
shoot() {
  local name="$1"
  shift
  run="$work/$name"
  mkdir -p "$run/ports"
  mkfifo "$run/keys" "$run/control"
  "$bin/receiver-sim" --port 3 --dir "$run/ports" --channel 5 --bank 70 <"$run/keys" >/dev/null 2>"$run/sim.log" &
  sim_pid=$!
  exec 3>"$run/keys"
  env "$@" SETTOOL_PORTS="$run/ports" SETTOOL_STATE_FILE="$run/state" SETTOOL_TEST_CONTROL="$run/control" \
    SETTOOL_REGISTRY="$run/registry" "$bin/settool-probe" 2>"$run/settool.log" &
  tool_pid=$!
  wait_for '^Label1	text=Connected'
  control "settext Edit5 12"
  if [ "$name" = scale2 ]; then
    import -window root "$out/settool-scale2.png"
    echo "$out/settool-scale2.png: window at $(xwininfo -id "$(window_id)" | awk '/Absolute upper-left|Width|Height/ {printf "%s ", $NF}')"
  elif [ "$name" = scale15 ]; then
    control "key Ctrl+Shift+L"
    control "click CheckBox1"
    wait_for '^CheckBox1	.*checked=1'
    sleep 0.3
    import -window root "$out/lab-test-scale15.png"
    echo "$out/lab-test-scale15.png: window at $(xwininfo -id "$(window_id)" | awk '/Absolute upper-left|Width|Height/ {printf "%s ", $NF}')"
  else
    import -window "$(window_id)" "$out/settool-$name.png"
    echo "$out/settool-$name.png"
    echo "press 7:0x0002 12:0x0400 7:0x0010" >&3
    wait_for '^Label18	text=7/2'
    control "select PageControl1 2"
    import -window "$(window_id)" "$out/handset-status-$name.png"
    echo "$out/handset-status-$name.png"
  fi
  stop
}

shoot dark XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORMTHEME=qt6ct
shoot contrast QT_STYLE_OVERRIDE=Adwaita-HighContrastInverse
shoot scale2 QT_SCALE_FACTOR=2
shoot scale15 QT_SCALE_FACTOR=1.5
