#!/usr/bin/env bash
# Shows what a screen reader is told: starts settool against receiver-sim
# under a virtual display with its own accessibility bus, prints the name
# changes the AT-SPI registry passes on while the scan connects, then the
# window's tree of shown objects as role and name.
# Usage: scripts/accessibility-tree.sh   (after scripts/build.sh; needs
# at-spi2-core and python3-pyatspi, which scripts/setup.sh installs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/screens.sh"
# Debian's Python has the AT-SPI bindings; another python3 first on PATH may not.
py=/usr/bin/python3
# A session bus of its own, for the accessibility bus to announce itself on.
xvfb_wrap=(dbus-run-session --)
in_xvfb "$@"

make_work
/usr/libexec/at-spi-bus-launcher --launch-immediately 2>/dev/null &
started+=($!)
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

start_sim "$work" --channel 5 --bank 70

echo "Name changes while the scan connects:"
"$py" "$work/events.py" 6 &
listener=$!
sleep 1
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 SETTOOL_PORTS="$work/ports" SETTOOL_REGISTRY="$work/registry" \
  "$bin/settool" 2>/dev/null &
started+=($!)
wait "$listener" || true
echo "The window's shown objects:"
"$py" "$work/tree.py"
echo quit >&3
