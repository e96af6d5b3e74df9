#!/usr/bin/env bash
# Takes the pictures of the Windows build: settool.exe under Wine in a virtual
# display, connected to the Linux receiver-sim on COM3, on each page, as
# scripts/screenshots.sh does for the Linux build, steered through the test
# build of the program. Needs build-win/bin/settool-probe.exe
# (scripts/test-windows.sh) and build/bin/receiver-sim.
# Usage: scripts/screenshots-wine.sh [OUTPUT_FOLDER]   (default: docs/)
# SHOTS_DPI=144 takes them at that display scale (LogPixels in the prefix),
# named *-wine-144dpi.png; SHOTS_SCHEME=dark under a dark colour scheme, named
# *-wine-dark.png.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/screens.sh"
win_bin="${WIN_BUILD_DIR:-$root/build-win}/bin"
out="$(mkdir -p "${1:-$root/docs}" && cd "${1:-$root/docs}" && pwd)"

# fonts-wine: Wine's own MS Sans Serif, the window's face; without it Wine
# draws a wider one.
[ -n "${SETTOOL_SHOTS_IN_XVFB:-}" ] || bash "$root/scripts/setup.sh" wine wine64 fonts-wine
in_xvfb "$@"

make_work /tmp/settool-shots.XXXXXX
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
before_exit() { wineserver -k 2>/dev/null || true; }
patience=600 settle=0.5

winpath() { echo "Z:${1//\//\\}"; }

wineboot -i >/dev/null 2>&1
# Wine looks for its own faces in the prefix's Fonts folder, as Windows keeps
# them; Debian's wineboot leaves it empty.
cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
suffix=-wine
if [ -n "${SHOTS_DPI:-}" ]; then
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$SHOTS_DPI" /f >/dev/null 2>&1
  suffix="$suffix-${SHOTS_DPI}dpi"
fi
if [ "${SHOTS_SCHEME:-}" = dark ]; then
  # Light text on dark faces for every role a classic control draws with.
  for kv in "Window=32 32 32" "WindowText=230 230 230" "ButtonFace=45 45 48" "ButtonText=230 230 230" \
            "ButtonHilight=90 90 90" "ButtonShadow=20 20 20" "ButtonDkShadow=0 0 0" "ButtonLight=70 70 70" \
            "Hilight=0 90 160" "HilightText=255 255 255" "GrayText=140 140 140" "Menu=45 45 48" \
            "MenuText=230 230 230" "InfoWindow=45 45 48" "InfoText=230 230 230" "AppWorkSpace=30 30 30"; do
    wine reg add 'HKCU\Control Panel\Colors' /v "${kv%%=*}" /t REG_SZ /d "${kv#*=}" /f >/dev/null 2>&1
  done
  suffix="$suffix-dark"
fi
wineserver -w
start_sim "$work" --channel 5 --bank 70
ln -s "$(readlink -f "$work/ports/COM3")" "$WINEPREFIX/dosdevices/com3"

# Under the product's name, which gives the program its title. Its control
# channel is a plain file (see control in lib/screens.sh).
mkdir "$work/bin"
cp "$win_bin/settool-probe.exe" "$work/bin/settool.exe"
state="$work/state" control_file="$work/control"
: >"$control_file"
SETTOOL_STATE_FILE="$(winpath "$state")" SETTOOL_TEST_CONTROL="$(winpath "$control_file")" \
  wine "$work/bin/settool.exe" >/dev/null 2>"$work/settool.log" &
started+=($!)

wait_for '^Label1	text=Connected'
echo "press 1:0x0080 7:0x0002 7:0x0010 12:0x0400 23:0x2000 50:0x4000 7:0x0001" >&3
wait_for '^Label18	text=7/3'
sleep 0.5
# The window alone: Wine's top-level window has no frame without a window
# manager, so its X window is the client area.
shot settool$suffix.png
control "select PageControl1 1"; shot host-setting$suffix.png
control "select PageControl1 2"; shot handset-status$suffix.png
control "key Ctrl+Shift+T"; shot test-log$suffix.png
control "key Ctrl+Shift+L"; control "click CheckBox1"; sleep 2; shot lab-test$suffix.png
# The notification icon in Wine's own tray window (there is no desktop tray
# here), its tooltip, then its menu from a right click; taken of the screen's
# top left corner, where Wine puts that window and the menu opens above it.
tray="$(xwininfo -root -tree | awk '/"Wine System Tray"/ {print $1; exit}')"
if [ -n "$tray" ]; then
  x=$(xwininfo -id "$tray" | awk '/Absolute upper-left X/ { print $NF }')
  y=$(xwininfo -id "$tray" | awk '/Absolute upper-left Y/ { print $NF }')
  control "select PageControl1 0"
  tray_shots $((x + 10)) $((y + 10)) 300x70+0+0 300x70+0+0 1 "$suffix"
fi
