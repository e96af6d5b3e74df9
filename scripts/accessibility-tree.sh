#!/usr/bin/env bash
# Shows what a screen reader is told: starts settool against receiver-sim
# under a virtual display with its own accessibility bus, prints the name
# changes the AT-SPI registry passes on while the scan connects, then the
# window's tree of shown objects as role and name.
# Usage: scripts/accessibility-tree.sh   (after scripts/build.sh; needs
# at-spi2-core and python3-pyatspi, which scripts/setup.sh installs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BUILD_DIR:-$root/build}/bin"
# Debian's Python has the AT-SPI bindings; another python3 first on PATH may not.
py=/usr/bin/python3

if [ -z "${SETTOOL_A11Y_INSIDE:-}" ]; then
  export SETTOOL_A11Y_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" "$@"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

/usr/libexec/at-spi-bus-launcher --launch-immediately 2>/dev/null &
pids+=($!)
sleep 1

cat >"$work/events.py" <<'EOF'
import sys, threading, pyatspi
def seen(e):
    try:
        print(f"  {e.type}: [{e.source.getRoleName()}] {e.source.name!r}", flush=True)
    except Exception:
        pass
pyatspi.Registry.registerEventListener(seen, "object:property-change:accessible-name", "object:announcement")
threading.Timer(float(sys.argv[1]), pyatspi.Registry.stop).start()
pyatspi.Registry.start()
EOF
cat >"$work/tree.py" <<'EOF'
import pyatspi
def walk(o, depth):
    if not o.getState().contains(pyatspi.STATE_SHOWING):
        return
    print("  " * depth + f"[{o.getRoleName()}] {o.name!r}")
    for i in range(o.childCount):
        walk(o.getChildAtIndex(i), depth + 1)
for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.name == "settool":
        for i in range(app.childCount):
            walk(app.getChildAtIndex(i), 0)
EOF

mkdir -p "$work/ports"
mkfifo "$work/keys"
"$bin/receiver-sim" --port 3 --dir "$work/ports" --channel 5 --bank 70 <"$work/keys" >/dev/null 2>&1 &
pids+=($!)
exec 3>"$work/keys"

echo "Name changes while the scan connects:"
"$py" "$work/events.py" 6 &
listener=$!
sleep 1
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 SETTOOL_PORTS="$work/ports" SETTOOL_REGISTRY="$work/registry" \
  "$bin/settool" 2>/dev/null &
pids+=($!)
wait "$listener" || true
echo "The window's shown objects:"
"$py" "$work/tree.py"
echo quit >&3
