#!/usr/bin/env bash
# Shows whether the link message crosses between a native X11 program and a
# Wine program, and between two Wine prefixes. Not part of the test stage: it
# backs the README's advice for companions that run under Wine. Run it in an
# X server:
#   xvfb-run -a bash tests/wine/crossing.sh LINUX_BIN_DIR WIN_BIN_DIR
# It starts the Linux companion-sim and three copies of companion-sim.exe, two
# in one fresh Wine prefix (a, a2: they show that a message does reach a
# companion where it can) and one in another (b), has each post one message
# to everyone, and prints what each received ("wParam lParam"; each also
# hears itself).
set -uo pipefail
linux_bin=$(cd "$1" && pwd)
win_bin=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/settool-crossing.XXXXXX)
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    WINEPREFIX="$work/a" wineserver -k 2>/dev/null
    WINEPREFIX="$work/b" wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

WINEPREFIX="$work/a" wineboot -i >/dev/null 2>&1
WINEPREFIX="$work/b" wineboot -i >/dev/null 2>&1
mkfifo "$work/linux.in" "$work/a.in" "$work/a2.in" "$work/b.in"
"$linux_bin/companion-sim" --title Drelmox --id 11 <"$work/linux.in" >"$work/linux.out" 2>"$work/linux.err" &
pids+=($!)
exec 3>"$work/linux.in"
WINEPREFIX="$work/a" wine "$win_bin/companion-sim.exe" --title Vaskolin --id 22 <"$work/a.in" >"$work/a.out" 2>"$work/a.err" &
pids+=($!)
exec 4>"$work/a.in"
WINEPREFIX="$work/b" wine "$win_bin/companion-sim.exe" --title Vaskolin --id 33 <"$work/b.in" >"$work/b.out" 2>"$work/b.err" &
pids+=($!)
exec 5>"$work/b.in"
WINEPREFIX="$work/a" wine "$win_bin/companion-sim.exe" --title Drelmox --id 44 <"$work/a2.in" >"$work/a2.out" 2>"$work/a2.err" &
pids+=($!)
exec 6>"$work/a2.in"
for _ in $(seq 300); do
    [ "$(grep -l ready "$work"/*.err 2>/dev/null | wc -l)" -eq 4 ] && break
    sleep 0.1
done
# All four are up: each posts once to everyone.
echo "send 101 1" >&3
echo "send 202 2" >&4
echo "send 303 3" >&5
echo "send 404 4" >&6
sleep 3
for f in linux a a2 b; do
    case $f in linux) what="native companion-sim (posted 101 1)" ;; a) what="companion-sim.exe, prefix a (posted 202 2)" ;;
                a2) what="companion-sim.exe, prefix a (posted 404 4)" ;; b) what="companion-sim.exe, prefix b (posted 303 3)" ;; esac
    echo "$what received:"
    tr -d '\r' <"$work/$f.out" | sed 's/^/  /'
done
echo quit >&3; echo quit >&4; echo quit >&5; echo quit >&6
exec 3>&- 4>&- 5>&- 6>&-
WINEPREFIX="$work/a" timeout 20 wineserver -w
WINEPREFIX="$work/b" timeout 20 wineserver -w
