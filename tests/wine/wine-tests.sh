#!/usr/bin/env bash
# The Windows program under Wine against the Linux receiver-sim on a
# pseudo-terminal (linked as COM3 of a throwaway Wine prefix) and the Windows
# companion-sim.exe; and the setup program, installed, run and uninstalled.
# The checks drive settool-probe.exe, the program with the test probe (its
# state file, control channel and box record); the installed settool.exe is
# judged from outside.
# Runs inside an X server (xvfb-run).
#   wine-tests.sh WIN_BIN_DIR LINUX_BIN_DIR [SETUP_EXE]
# Prints one line per check and closes with "wine: N passed, M failed".
set -uo pipefail
win_bin=$(cd "$1" && pwd)
linux_bin=$(cd "$2" && pwd)
setup_exe=${3:+$(cd "$(dirname "$3")" && pwd)/$(basename "$3")}
work=$(mktemp -d /tmp/settool-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
passed=0 failed=0
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The test build under the product's name: the program takes its title (the
# caption of its boxes, the name of its link window) from its file name.
probe_exe="$work/bin/settool.exe"
mkdir -p "$work/bin"
cp "$win_bin/settool-probe.exe" "$probe_exe" || exit 1

check() { # name, then the command that must succeed
    local name=$1; shift
    # WINE_TESTS=pattern runs only the checks whose name matches.
    case "$name" in *${WINE_TESTS:-}*) ;; *) return 0 ;; esac
    if "$@"; then
        echo "PASS $name"; passed=$((passed + 1))
    else
        echo "FAIL $name"; failed=$((failed + 1))
        # A check that failed half-way leaves its program running, with its
        # notification icon first in the tray the next checks click.
        if [ -n "${tool_pid:-}" ] && kill -0 "$tool_pid" 2>/dev/null; then
            stop_tool
        fi
    fi
}

# Waits until a line of the file matches the fixed text (at line start).
wait_line() { # file text seconds
    local deadline=$((SECONDS + $3))
    while [ $SECONDS -le "$deadline" ]; do
        grep -q -F -x -- "$2" "$1" 2>/dev/null && return 0
        grep -q -F -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "  no \"$2\" in $1 within $3 s; it holds:" >&2
    sed 's/^/    /' "$1" >&2 2>/dev/null
    return 1
}

# The value of key for control in the probe's state file.
state_get() { # control key
    awk -F'\t' -v c="$1" -v k="$2" '$1 == c { for (i = 2; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$t/state" 2>/dev/null
}

wait_state() { # control key value seconds
    local deadline=$((SECONDS + $4))
    while [ $SECONDS -le "$deadline" ]; do
        [ "$(state_get "$1" "$2")" = "$3" ] && return 0
        sleep 0.1
    done
    echo "  $1.$2 is \"$(state_get "$1" "$2")\", not \"$3\"" >&2
    return 1
}

winpath() { echo "Z:${1//\//\\}"; }

# One test's world: its folder, a receiver on COM3, the program.
start_sim() { # extra receiver-sim arguments
    t="$work/t$((++test_no))"
    mkdir -p "$t/ports"
    mkfifo "$t/sim.in"
    "$linux_bin/receiver-sim" --port 3 --dir "$t/ports" "$@" <"$t/sim.in" >"$t/sim.out" 2>"$t/sim.err" &
    sim_pid=$!
    pids+=($sim_pid)
    exec 8>"$t/sim.in"
    wait_line "$t/sim.err" "ready" 5 || return 1
    rm -f "$WINEPREFIX/dosdevices/com3"
    ln -s "$(readlink -f "$t/ports/COM3")" "$WINEPREFIX/dosdevices/com3"
}

start_companion() { # title id
    mkfifo "$t/$1.in"
    wine "$win_bin/companion-sim.exe" --title "$1" --id "$2" <"$t/$1.in" >"$t/$1.out" 2>"$t/$1.err" &
    pids+=($!)
    exec 9>"$t/$1.in"
    wait_line "$t/$1.err" "ready" 20
}

start_tool() { # [program], the test build by default; with SHOW_BOXES=1 message boxes are shown, not recorded
    local exe=${1:-$probe_exe} record
    record=$(winpath "$t/dialogs")
    [ -z "${SHOW_BOXES:-}" ] || record=
    : >"$t/control"
    SETTOOL_STATE_FILE=$(winpath "$t/state") SETTOOL_DIALOG_RECORD=$record \
        SETTOOL_TEST_CONTROL=$(winpath "$t/control") SETTOOL_ONE_COPY=${SETTOOL_ONE_COPY:-} \
        wine "$exe" >"$t/tool.out" 2>"$t/tool.err" &
    tool_pid=$!
    pids+=($tool_pid)
}

tool_ends() { # seconds
    local deadline=$((SECONDS + $1))
    while [ $SECONDS -le "$deadline" ]; do
        kill -0 "$tool_pid" 2>/dev/null || return 0
        sleep 0.1
    done
    echo "  settool.exe still runs after $1 s" >&2
    return 1
}

do_cmd() { echo "$1" >>"$t/control"; }

stop_tool() {
    do_cmd close
    for _ in $(seq 50); do kill -0 "$tool_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$tool_pid" 2>/dev/null
    exec 8>&-
}

test_no=0
echo "creating the Wine prefix" >&2
wineboot -i >/dev/null 2>&1
# Wine's own MS Sans Serif (fonts-wine), the window's face, where Windows
# keeps it: a wider stand-in would cut the captions the layout checks.
cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null

# ---- scan, handshake, companions told, suite key created
scan_and_handshake() {
    start_sim --channel 9 --bank 300 || return 1
    start_companion Drelmox 77 || return 1
    start_tool
    wait_line "$t/sim.out" "3A 02 C0 F8" 20 || return 1
    wait_line "$t/sim.out" "3A 02 B0 88" 5 || return 1
    wait_line "$t/sim.out" "3A 0C B2" 5 || return 1
    wait_state Label1 text Connected 10 || return 1
    wait_state Shape1 color "#008000" 2 || return 1
    wait_state Edit7 text 9 2 || return 1
    wait_state Edit8 text 300 2 || return 1
    wait_line "$t/Drelmox.out" "3003 3003" 5 || return 1
    # The key is empty: reg query succeeds on it and prints no value; its
    # parent lists it.
    wine reg query 'HKCU\SOFTWARE\KORVAN\Driver' >"$t/reg.out" 2>&1 || { cat "$t/reg.out" >&2; return 1; }
    wine reg query 'HKCU\SOFTWARE\KORVAN' >"$t/reg.out" 2>&1
    grep -q 'KORVAN\\Driver' "$t/reg.out" || { echo "  reg query printed:" >&2; cat "$t/reg.out" >&2; return 1; }
    # Nothing went to a message box.
    [ ! -s "$t/dialogs" ] || { cat "$t/dialogs" >&2; return 1; }
    stop_tool
    # Closing releases the receiver: two Release frames.
    wait_line "$t/sim.out" "3A 04 F0" 5 || return 1
    [ "$(grep -c '^3A 04 F0' "$t/sim.out")" -eq 2 ] || { cat "$t/sim.out" >&2; return 1; }
    echo quit >&9; exec 9>&-
}
check "scan finds COM3, handshake connects, companion hears 3003, suite key exists" scan_and_handshake

# ---- key presses: logged and shown, then forwarded while hidden
key_presses() {
    start_sim --no-handshake || return 1
    start_companion Drelmox 5 || return 1
    start_tool
    wait_state Label1 text Connected 20 || return 1
    echo "press 1:0x0080 7:0x0002 7:0x0010:5" >&8
    wait_state Label18 text 7/2 5 || return 1
    wait_state Label12 text 1/1 1 || return 1
    wait_state Shape8 color "#ffff00" 1 || return 1
    wait_state Edit6 text "  2-B" 1 || return 1
    wait_state Memo2 lines 3 1 || return 1
    case "$(state_get Memo2 top)" in "7, 0010 --- "*) ;; *) echo "  Memo2 top: $(state_get Memo2 top)" >&2; return 1 ;; esac
    do_cmd hide
    wait_state MainForm shown 0 5 || return 1
    echo "press 12:0x0080" >&8
    wait_line "$t/Drelmox.out" "12 66" 5 || return 1
    stop_tool
    echo quit >&9; exec 9>&-
}
check "key presses are logged and counted, and forwarded while hidden" key_presses

# ---- programming a handset: five frames on the line
program_handset() {
    start_sim --no-handshake || return 1
    start_tool
    wait_state Label1 text Connected 20 || return 1
    # A typo puts nothing on the line; the handler's error reaches the error
    # guard's own box, which the probe records and closes, and the commands go on.
    do_cmd "settext Edit5 abc"
    do_cmd "click Button4"
    wait_line "$t/dialogs" $'ErrorBox\tError\t\'abc\' is not a valid integer value.' 5 || return 1
    ! grep -q '^3A 03 D0' "$t/sim.out" || { echo "  a frame went out for a typo" >&2; return 1; }
    do_cmd "settext Edit3 5"
    do_cmd "settext Edit4 70"
    do_cmd "settext Edit5 12"
    do_cmd "click Button4"
    local f
    for f in "3A 03 D0 00 E9" "3A 04 E0 00 00 DE" "3A 06 60 00 46 00 0C 16" "3A 03 D0 05 EC" "3A 04 E0 00 46 98"; do
        wait_line "$t/sim.out" "$f" 5 || return 1
    done
    wait_state Label2 text "  Set Host Bank: 70" 5 || return 1
    wait_state Edit7 text 5 1 || return 1
    stop_tool
}
check "programming a handset puts the five frames on the line, a typo none and its error box" program_handset

# ---- Lab Test page: the shortcut shows its tab
lab_test_tab() {
    start_sim --no-handshake || return 1
    start_tool
    wait_state Label1 text Connected 20 || return 1
    [ "$(state_get PageControl1 tabs)" = "11100" ] || { echo "  tabs $(state_get PageControl1 tabs)" >&2; return 1; }
    do_cmd "select PageControl1 4"  # hidden: refused
    do_cmd "key Ctrl+Shift+L"
    wait_state PageControl1 tabs 11101 5 || return 1
    do_cmd "select PageControl1 4"
    wait_state PageControl1 current 4 5 || return 1
    stop_tool
}
check "a hidden tab is shown by its shortcut and only then selectable" lab_test_tab

# ---- the keyboard: Tab order, Enter and Space on buttons, Ctrl+Tab over shown pages
# Real key presses (XTEST) into the window, which has the X input focus.
press() { xdotool key --delay 50 "$@"; }
keyboard() {
    start_sim --no-handshake || return 1
    start_tool
    wait_state Label1 text Connected 20 || return 1
    wait_state MainForm focus Button5 5 || return 1
    local id
    id=$(xdotool search --name "RF Host/Handset Setting" | head -1)
    [ -n "$id" ] || { echo "  no window to type into" >&2; return 1; }
    xdotool windowfocus --sync "$id" || return 1
    # The tabs are a stop between ReConnect and the page; round to the start.
    local want
    for want in PageControl1 Edit4 Edit5 Button4 Edit3 Button3 Button5; do
        press Tab
        wait_state MainForm focus "$want" 5 || return 1
    done
    for want in Button3 Edit3 Button4 Edit5; do
        press shift+Tab
        wait_state MainForm focus "$want" 5 || return 1
    done
    # Tabbing into ID selected its "0": 5 replaces it, Tab leaves, 9 goes to the button.
    press 5 Tab 9
    wait_state MainForm focus Button4 5 || return 1
    wait_state Edit5 text 5 5 || return 1
    # Enter presses the focused button: bank 70, ID 5 go out.
    press Return
    wait_line "$t/sim.out" "3A 06 60 00 46 00 05 " 10 || return 1
    # Ctrl+Tab takes the focus from the page it leaves to the next one's first field.
    press ctrl+Tab
    wait_state PageControl1 current 1 5 || return 1
    wait_state MainForm focus Edit1 5 || return 1
    press 7 Tab
    wait_state MainForm focus Button1 5 || return 1
    press space
    wait_line "$t/sim.out" "3A 03 D0 07 EE" 10 || return 1
    # Only pages whose tabs are shown, round in both directions.
    press ctrl+Tab
    wait_state PageControl1 current 2 5 || return 1
    press ctrl+Tab
    wait_state PageControl1 current 0 5 || return 1
    press ctrl+shift+Tab
    wait_state PageControl1 current 2 5 || return 1
    # The shortcut shows Lab Test and opens it; Test stays hidden either way round.
    do_cmd "key Ctrl+Shift+L"
    wait_state PageControl1 tabs 11101 5 || return 1
    wait_state PageControl1 current 4 5 || return 1
    press ctrl+shift+Tab
    wait_state PageControl1 current 2 5 || return 1
    press ctrl+Tab
    wait_state PageControl1 current 4 5 || return 1
    press ctrl+Tab
    wait_state PageControl1 current 0 5 || return 1
    stop_tool
}
check "Tab and Shift+Tab follow the page, Enter and Space press buttons, Ctrl+Tab skips hidden pages" keyboard

# ---- Enter in an entry field presses the button beside it; the field keeps
# the focus with its text selected, so the next value is typed over it. No
# receiver is needed: a value that is no number puts up the error box of the
# button that read it (Set HS BANK/ID reads BANK first, Set HS Channel only
# the channel), which the probe records and closes.
enter_in_fields() {
    t="$work/t$((++test_no))"
    mkdir -p "$t"
    rm -f "$WINEPREFIX/dosdevices/com3"
    start_tool
    wait_state MainForm focus Button5 20 || return 1
    local id
    id=$(xdotool search --name "RF Host/Handset Setting" | head -1)
    [ -n "$id" ] || { echo "  no window to type into" >&2; return 1; }
    # A box takes the X input focus while it is up; the window gets it back.
    enter_typo() { # keys before Enter, the text the box names, the field
        xdotool windowfocus --sync "$id" || return 1
        press "$1" Return
        wait_line "$t/dialogs" $'ErrorBox\tError\t\''"$2"$'\' is not a valid integer value.' 10 || return 1
        wait_state MainForm focus "$3" 5
    }
    xdotool windowfocus --sync "$id" || return 1
    # ReConnect, the tabs, BANK, then ID, whose "0" Tab selected.
    press Tab Tab Tab
    wait_state MainForm focus Edit5 5 || return 1
    enter_typo q q Edit5 || return 1
    # Selected after the press and its box: w replaces q.
    enter_typo w w Edit5 || return 1
    wait_state Edit5 text w 5 || return 1
    press shift+Tab
    wait_state MainForm focus Edit4 5 || return 1
    enter_typo e e Edit4 || return 1
    press Tab Tab Tab
    wait_state MainForm focus Edit3 5 || return 1
    enter_typo r r Edit3 || return 1
    press ctrl+Tab
    wait_state MainForm focus Edit1 5 || return 1
    enter_typo t t Edit1 || return 1
    # The receiver's acknowledgement writes the channel back into the field;
    # the same text leaves it selected. The caption set after it shows when
    # the probe has run both.
    do_cmd "settext Edit1 t"
    do_cmd "settext Label62 BaudRate:"
    wait_state Label62 text "BaudRate:" 5 || return 1
    enter_typo i i Edit1 || return 1
    press Tab Tab
    wait_state MainForm focus Edit2 5 || return 1
    enter_typo y y Edit2 || return 1
    enter_typo u u Edit2 || return 1
    wait_state Edit2 text u 5 || return 1
    stop_tool
}
check "Enter in a field presses the button beside it and leaves the field's text selected" enter_in_fields

# ---- a dark colour scheme: the window keeps the design's colours
# The scheme's faces are set in the prefix; no pixel of the window may take
# them (classic buttons and the tab strip did).
scheme_colors=("ButtonFace=45 45 48" "Window=32 32 32" "ButtonText=230 230 230" "WindowText=230 230 230")
set_colors() { # NAME=R G B ...
    local kv
    for kv in "$@"; do
        wine reg add 'HKCU\Control Panel\Colors' /v "${kv%%=*}" /t REG_SZ /d "${kv#*=}" /f >/dev/null 2>&1 || return 1
    done
}
window_colors() { # the window's pixel colours, one "R,G,B" a line
    local id
    id=$(xwininfo -root -tree | awk '/"RF Host\/Handset Setting"/ { print $1; exit }')
    [ -n "$id" ] || return 1
    import -window "$id" "$t/shot.png" &&
        convert "$t/shot.png" -format %c histogram:info:- | sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1,\2,\3/p'
}
dark_scheme() {
    local saved=() kv value
    for kv in "${scheme_colors[@]}"; do
        value=$(wine reg query 'HKCU\Control Panel\Colors' /v "${kv%%=*}" 2>/dev/null | tr -d '\r' | awk '/REG_SZ/ { $1 = $2 = ""; sub(/^ +/, ""); print }')
        saved+=("${kv%%=*}=$value")
    done
    set_colors "${scheme_colors[@]}" || return 1
    start_sim --no-handshake || { set_colors "${saved[@]}"; return 1; }
    start_tool
    local ok=0 page colors
    if wait_state Label1 text Connected 20; then
        for page in 0 1; do
            do_cmd "select PageControl1 $page"
            wait_state PageControl1 current "$page" 5 || { ok=1; break; }
            sleep 0.5
            colors=$(window_colors) || { echo "  no screenshot" >&2; ok=1; break; }
            if grep -qxE '45,45,48|32,32,32' <<<"$colors"; then
                echo "  page $page shows the scheme's dark face" >&2; ok=1
            fi
            grep -qx '240,240,240' <<<"$colors" || { echo "  page $page: no design face" >&2; ok=1; }
        done
    else
        ok=1
    fi
    stop_tool
    set_colors "${saved[@]}"
    return $ok
}
check "under a dark colour scheme the window keeps the design's colours" dark_scheme

# ---- screen readers: each field is named by the static just before it (as
# Windows' accessibility layer names an edit), the lamp by its text
accessible_names() {
    start_sim --no-handshake || return 1
    start_tool
    wait_state Label1 text Connected 20 || return 1
    local pair
    for pair in Edit7=CHANNEL "Edit8=BANK Number" Edit4=BANK Edit5=ID "Edit3=Channel Setting" \
                "Edit1=Host Channel" "Edit2=Host Bank" "Edit9=Bank Number" "Edit10=Card ID" Edit6=Key \
                "Memo1=1. First Step" "Memo2=Key press log" Edit11=BaudRate; do
        wait_state Names "${pair%%=*}" "${pair#*=}" 2 || return 1
    done
    wait_state Shape1 name "Receiver connected" 2 || return 1
    echo hangup >&8
    wait_state Shape1 name "Receiver disconnected" 10 || return 1
    stop_tool
}
check "every field carries its label's caption as its name, and the lamp says the connection state" accessible_names

# ---- the notification icon hides the window; keys go on to a companion, and
# handset 0's F2 starts Vaskolin.exe from the program's folder
# The announcements one of everyone hears, its own (77) left out. A Windows
# program's output lines end in CR LF.
announcements() { tr -d '\r' <"$t/Drelmox.out" 2>/dev/null | grep -E '^[0-9]+ 3001$' | grep -vc '^77 3001$'; }
# The processes of this test's Vaskolin.exe, by its path in either form.
vaskolin_pids() {
    local p cmd
    for p in $(pgrep -f 'Vaskolin\.exe'); do
        cmd=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)
        case "$cmd" in *"$t/app/Vaskolin.exe"* | *"$(winpath "$t/app/Vaskolin.exe")"*) echo "$p" ;; esac
    done
}
# A person's click on the program's icon in Wine's notification area: without
# a desktop's tray, Wine shows its own small "Wine System Tray" window, with
# the icons in a row from its left edge.
click_tray_icon() {
    local id x y
    id=$(xwininfo -root -tree | awk '/"Wine System Tray"/ { print $1; exit }')
    [ -n "$id" ] || { echo "  no Wine System Tray window" >&2; return 1; }
    x=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ { print $NF }')
    y=$(xwininfo -id "$id" | awk '/Absolute upper-left Y/ { print $NF }')
    xdotool mousemove $((x + 10)) $((y + 10)) click 1
}
tray_forwarding_and_f2() {
    start_sim --no-handshake || return 1
    mkdir -p "$t/app"
    cp "$probe_exe" "$t/app/" && cp "$win_bin/companion-sim.exe" "$t/app/Vaskolin.exe" || return 1
    # Started before the tool, this companion's announcement reaches no tool:
    # the tool counts no companion, yet finds it by its title to pass keys to.
    start_companion Drelmox 77 || return 1
    start_tool "$t/app/settool.exe"
    wait_state Label1 text Connected 20 || return 1
    wait_state MainForm tray 1 5 || return 1
    click_tray_icon || return 1
    wait_state MainForm shown 0 10 || return 1
    echo "press 12:0x0080" >&8
    wait_line "$t/Drelmox.out" "12 66" 5 || return 1
    echo "press 0:0x0002" >&8
    local deadline=$((SECONDS + 20))
    while [ "$(announcements)" -lt 1 ] && [ $SECONDS -le $deadline ]; do sleep 0.1; done
    [ "$(announcements)" -ge 1 ] || { echo "  no Vaskolin.exe announced itself; the listener heard:" >&2; cat "$t/Drelmox.out" >&2; return 1; }
    # A companion is known now: F2 is passed on to it and starts nothing.
    echo "press 0:0x0002" >&8
    do_cmd tray
    wait_state MainForm shown 1 5 || return 1
    # Presses are handled in order: once this one shows, the F2 before it is done.
    echo "press 4:0x0080" >&8
    wait_state Label15 text 4/1 5 || return 1
    local running
    running=$(vaskolin_pids | wc -l)
    [ "$running" -eq 1 ] && [ "$(announcements)" -eq 1 ] \
        || { echo "  $running Vaskolin.exe running, $(announcements) announced" >&2; return 1; }
    stop_tool
    # Ended by itself, cleanly: stop_tool kills it only after 5 s.
    wait "$tool_pid" || { echo "  settool.exe exited with $?" >&2; return 1; }
    local p
    for p in $(vaskolin_pids); do kill "$p"; done
    echo quit >&9; exec 9>&-
}
check "the notification icon hides the window, keys are forwarded, F2 starts Vaskolin.exe once" tray_forwarding_and_f2

# ---- the notification icon says the state; its menu hides, shows, reconnects,
# and quits as the window's close does (both Release frames)
tray_connected() {
    start_sim --no-handshake || return 1
    start_tool
    wait_state Label1 text Connected 20 || return 1
    wait_state MainForm tray 1 5 || return 1
    wait_state MainForm trayTip "RF Host/Handset Setting — connected on COM3" 2 || return 1
    wait_state MainForm trayDot "#008000" 2 || return 1
    do_cmd "traymenu ReConnect"
    local deadline=$((SECONDS + 20))
    while [ "$(grep -c '^3A 02 C0 F8' "$t/sim.out")" -lt 2 ] && [ $SECONDS -le $deadline ]; do sleep 0.1; done
    [ "$(grep -c -x '3A 04 F0 5A A5 31' "$t/sim.out")" -eq 2 ] || { echo "  ReConnect did not release the receiver:" >&2; cat "$t/sim.out" >&2; return 1; }
    wait_state Label1 text Connected 20 || return 1
    do_cmd "traymenu Quit"
    tool_ends 20 || return 1
    wait "$tool_pid" || { echo "  settool.exe exited with $?" >&2; return 1; }
    [ "$(grep -c -x '3A 04 F0 5A A5 31' "$t/sim.out")" -eq 4 ] \
        || { echo "  not two more Release frames at Quit:" >&2; tail -5 "$t/sim.out" >&2; return 1; }
}
check "the notification icon says the port it is connected on; its ReConnect and Quit release the receiver" tray_connected

# A world of its own with no receiver: what follows needs none.
no_receiver() {
    t="$work/t$((++test_no))"
    mkdir -p "$t"
    rm -f "$WINEPREFIX/dosdevices/com3"
}

tray_menu() {
    no_receiver
    start_tool
    wait_state MainForm tray 1 20 || return 1
    wait_state MainForm trayTip "RF Host/Handset Setting — not connected" 2 || return 1
    wait_state MainForm trayDot "#ff0000" 2 || return 1
    do_cmd "traymenu Hide"
    wait_state MainForm shown 0 5 || return 1
    do_cmd "traymenu Show"
    wait_state MainForm shown 1 5 || return 1
    do_cmd "traymenu Quit"
    tool_ends 20 || return 1
    wait "$tool_pid" || { echo "  settool.exe exited with $?" >&2; return 1; }
}
check "with no receiver the notification icon says so; its menu hides, shows and quits" tray_menu

# ---- one copy a session: a second start brings back the running copy's
# window, hidden to the notification area or minimised, and ends without a
# window of its own (whose state file and boxes would show it)
second_start() {
    no_receiver
    SETTOOL_ONE_COPY=1 start_tool
    wait_state MainForm tray 1 20 || return 1
    local how
    for how in hide minimize; do
        do_cmd "$how"
        wait_state MainForm shown 0 5 || return 1
        SETTOOL_ONE_COPY=1 SETTOOL_STATE_FILE=$(winpath "$t/state2") SETTOOL_DIALOG_RECORD=$(winpath "$t/dialogs2") \
            timeout 60 wine "$probe_exe" >"$t/second.out" 2>"$t/second.err"
        local rc=$?
        [ $rc -eq 0 ] || { echo "  the second start ($how) ended with $rc:" >&2; cat "$t/second.err" >&2; return 1; }
        wait_state MainForm shown 1 10 || return 1
        [ ! -e "$t/state2" ] && [ ! -e "$t/dialogs2" ] || { echo "  the second start made a window" >&2; return 1; }
    done
    stop_tool
}
check "a second start brings back the hidden or minimised window of the running copy and ends" second_start

# ---- no receiver: the box after a scan of absent ports, and closing with it open
no_receiver_box() {
    t="$work/t$((++test_no))"
    mkdir -p "$t"
    rm -f "$WINEPREFIX/dosdevices/com3"
    SHOW_BOXES=1 start_tool
    wait_state MessageBox text "Receiver not found" 60 || return 1
    [ "$(state_get MessageBox caption)" = settool ] || { echo "  caption $(state_get MessageBox caption)" >&2; return 1; }
    # An ordinary close of the window with the box still open: the release
    # goes out and the program ends by itself, cleanly, box and all.
    do_cmd close
    tool_ends 30 || return 1
    wait "$tool_pid" || { echo "  settool.exe exited with $?" >&2; return 1; }
}
check "no receiver: the box shows after the scan, and the program closes cleanly with it open" no_receiver_box

# ---- what the test's variables name must be plain files: a folder under
# each name is refused with one line, and the program runs on without it
# (the box it records goes nowhere, and is not shown either)
refusals() {
    t="$work/t$((++test_no))"
    mkdir -p "$t/state" "$t/control" "$t/dialogs"
    rm -f "$WINEPREFIX/dosdevices/com3"
    SETTOOL_STATE_FILE=$(winpath "$t/state") SETTOOL_DIALOG_RECORD=$(winpath "$t/dialogs") \
        SETTOOL_TEST_CONTROL=$(winpath "$t/control") wine "$probe_exe" >"$t/tool.out" 2>"$t/tool.err" &
    tool_pid=$!
    pids+=($tool_pid)
    wait_line "$t/tool.err" "; the box was: MessageBox" 60 || return 1
    local what
    for what in "test state file $(winpath "$t/state") refused: it is not a plain file" \
                "test control $(winpath "$t/control") refused: it is not a plain file" \
                "test dialog record $(winpath "$t/dialogs") refused: "; do
        [ "$(grep -c -F -- "settool: $what" "$t/tool.err")" -eq 1 ] || { echo "  not once: $what" >&2; cat "$t/tool.err" >&2; return 1; }
    done
    [ -z "$(find "$t/state" "$t/control" "$t/dialogs" -mindepth 1)" ] \
        || { echo "  wrote into a refused folder:" >&2; find "$t" >&2; return 1; }
    kill "$tool_pid"
    tool_ends 10
}
check "a folder where a test file belongs is refused with one line, and the program runs on" refusals

# ---- the setup program: installs, the installed program runs, uninstalls
installer() {
    [ -n "$setup_exe" ] || { echo "  no setup program given" >&2; return 1; }
    local dir="$WINEPREFIX/drive_c/Program Files/settool"
    local menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Settool"
    wine "$setup_exe" /S >"$work/setup.out" 2>&1 || { echo "  the setup program failed" >&2; return 1; }
    local f
    for f in "$dir/settool.exe" "$dir/LICENSE.txt" "$dir/Uninstall.exe" "$menu/Settool.lnk"; do
        [ -f "$f" ] || { echo "  no $f" >&2; return 1; }
    done
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\settool' /v DisplayName >"$work/reg.out" 2>&1
    grep -q 'Settool' "$work/reg.out" || { echo "  not among the installed programs:" >&2; cat "$work/reg.out" >&2; return 1; }
    # The installed program has no test hooks: it is judged by the frames
    # on the line. The answer to the challenge shows the receiver found and
    # the handshake under way; the two Release frames, the close.
    start_sim || return 1
    start_tool "$dir/settool.exe"
    wait_line "$t/sim.out" "3A 0C B2" 20 || return 1
    [ ! -e "$t/state" ] || { echo "  the installed program wrote a state file" >&2; return 1; }
    wine taskkill /im settool.exe >"$t/taskkill.out" 2>&1 || { cat "$t/taskkill.out" >&2; return 1; }
    tool_ends 20 || return 1
    wait "$tool_pid" || { echo "  settool.exe exited with $?" >&2; return 1; }
    [ "$(grep -c -x '3A 04 F0 5A A5 31' "$t/sim.out")" -eq 2 ] \
        || { echo "  not two Release frames at the close:" >&2; tail -5 "$t/sim.out" >&2; return 1; }
    # The uninstaller goes on from a copy of itself: its work is waited for.
    wine "$dir/Uninstall.exe" /S >>"$work/setup.out" 2>&1
    local deadline=$((SECONDS + 20))
    while { [ -e "$dir" ] || [ -e "$menu" ]; } && [ $SECONDS -le $deadline ]; do sleep 0.2; done
    [ ! -e "$dir" ] && [ ! -e "$menu" ] || { echo "  left behind:" >&2; find "$dir" "$menu" >&2 2>/dev/null; return 1; }
}
check "the setup program installs settool.exe and its licence with a Start-menu entry, it runs, and it uninstalls" installer

# ---- plug and play: a port the system announces is probed without a click
port_announced() {
    start_sim --channel 4 || return 1
    local com3="$WINEPREFIX/dosdevices/com3"
    rm -f "$com3"  # not there for the start-up scan
    start_tool
    wait_line "$t/dialogs" "Receiver not found" 20 || return 1
    ln -s "$(readlink -f "$t/ports/COM3")" "$com3"
    # Another device type under a port's name is not a port.
    wine "$win_bin/port-arrival.exe" COM3 2 2>>"$t/arrival.err" || { cat "$t/arrival.err" >&2; return 1; }
    sleep 1
    ! grep -q "3A 02 C0 F8" "$t/sim.out" || { echo "  probed on a volume's arrival" >&2; return 1; }
    wine "$win_bin/port-arrival.exe" COM3 2>>"$t/arrival.err" || { cat "$t/arrival.err" >&2; return 1; }
    wait_line "$t/sim.out" "3A 02 C0 F8" 10 || return 1
    wait_state Label1 text Connected 10 || return 1
    wait_state Edit7 text 4 2 || return 1
    [ "$(grep -c . "$t/dialogs")" -eq 1 ] || { cat "$t/dialogs" >&2; return 1; }
    stop_tool
}
check "a port announced by WM_DEVICECHANGE is probed and connects without a click" port_announced

# ---- the platform layer on its own: the bounded memo keeps its newest lines;
# a port that does not exist gives no hint to the operator
toolkit_checks() {
    [ -x "$win_bin/toolkit-checks.exe" ] || { echo "  no toolkit-checks.exe" >&2; return 1; }
    wine "$win_bin/toolkit-checks.exe" memo >&2 && wine "$win_bin/toolkit-checks.exe" absent COM23 >&2
}
check "a bounded memo keeps its newest lines; an absent port gives no hint" toolkit_checks

# ---- a stream while the main thread is busy: the reader reads on until
# its bound (256 KiB or 1,024 chunks waiting) and then stops, so the line
# fills and holds the sender back (receiver-sim gives up once the line has
# taken nothing for two seconds and says how much went out, with its
# checksum); every byte that went out arrives, once, in order, in chunks of
# at most 2,048
stream_held_back() {
    start_sim --no-handshake || return 1
    wine "$win_bin/toolkit-checks.exe" stream COM3 >"$t/checks.out" 2>&1 &
    local checks=$! flood=$((4 << 20)) sent hash dropped received chunks got_hash
    pids+=($checks)
    wait_line "$t/checks.out" "open" 20 || return 1
    echo "flood $flood" >&8
    wait "$checks" || { cat "$t/checks.out" >&2; return 1; }
    dropped=$(sed -n 's/.*line full, \([0-9]*\) of [0-9]* bytes dropped.*/\1/p' "$t/sim.err")
    sent=$(sed -n 's/.*flood sent \([0-9]*\) of.*/\1/p' "$t/sim.err")
    hash=$(sed -n 's/.*flood sent .* fnv1a64 \([0-9a-f]*\).*/\1/p' "$t/sim.err")
    read -r received chunks got_hash < <(tr -d '\r' <"$t/checks.out" |
        sed -n 's/^received \([0-9]*\) bytes in \([0-9]*\) chunks, fnv1a64 \([0-9a-f]*\)$/\1 \2 \3/p')
    echo "  ${received:-?} bytes in ${chunks:-?} chunks received, ${sent:-?} sent, ${dropped:-none} not sent of $flood" >&2
    [ -n "$sent" ] && [ -n "$received" ] || { cat "$t/sim.err" "$t/checks.out" >&2; return 1; }
    [ -n "$dropped" ] || { echo "  the line never filled: the reader was not held back" >&2; return 1; }
    # Held back only at the bound, not before it.
    [ "$chunks" -ge 1024 ] || [ "$received" -ge $((256 << 10)) ] \
        || { echo "  held back before 256 KiB or 1,024 chunks waited" >&2; return 1; }
    [ "$received" = "$sent" ] && [ "$got_hash" = "$hash" ] \
        || { echo "  what arrived is not what went out (checksum $got_hash, sent $hash)" >&2; return 1; }
    exec 8>&-
}
check "a stream while the main thread is busy is held back on the line at the bound and arrives whole" stream_held_back

# ---- a burst while the main thread is busy: receiver-sim writes 60 chunks
# 30 ms apart while toolkit-checks holds its main thread for 2.5 s; they
# wait as 60 chunks and arrive as such, in order, unchanged. (20 ms apart
# is too close to the 18 ms that end a chunk under Wine, which hands some
# writes over a few milliseconds late.)
burst_held() {
    start_sim --no-handshake --silent || return 1
    wine "$win_bin/toolkit-checks.exe" chunks COM3 2500 >"$t/checks.out" 2>&1 &
    local checks=$!
    pids+=($checks)
    wait_line "$t/checks.out" "open" 20 || return 1
    echo "chunks 60 30" >&8
    wait "$checks" || { cat "$t/checks.out" >&2; return 1; }
    wait_line "$t/sim.err" "60 chunks sent" 5 || return 1
    seq 60 | sed 's|.*|chunk <&/60>|' >"$t/chunks.want"
    tr -d '\r' <"$t/checks.out" | grep '^chunk ' >"$t/chunks.got"
    diff "$t/chunks.want" "$t/chunks.got" >"$t/chunks.diff" \
        || { echo "  not 60 chunks as written:" >&2; sed 's/^/    /' "$t/chunks.diff" >&2; return 1; }
    exec 8>&-
}
check "60 chunks that come while the main thread is busy arrive as 60 chunks, in order, unchanged" burst_held

# ---- the line given back: a pseudo-terminal set from the Linux side to
# 9600 baud, two stop bits, XON/XOFF both ways and RTS/CTS is one stop bit
# without flow control while the port is open, and as it was once it is
# closed (a pseudo-terminal keeps 8 bits and no parity whatever it is told)
# Whether stty -a's listing holds the setting: "-parenb" is not "parenb".
stty_has() { # listing setting
    tr ' ;' '\n\n' <<<"$1" | grep -qx -- "$2"
}
line_given_back() {
    start_sim --no-handshake --silent || return 1
    local pty found
    pty=$(sed -n 's/^ready COM3 //p' "$t/sim.err")
    stty -F "$pty" 9600 cstopb ixon ixoff crtscts || return 1
    mkfifo "$t/checks.in"
    wine "$win_bin/toolkit-checks.exe" restore COM3 <"$t/checks.in" >"$t/checks.out" 2>&1 &
    local checks=$!
    pids+=($checks)
    exec 7>"$t/checks.in"
    wait_line "$t/checks.out" "open" 20 || { exec 7>&-; return 1; }
    found=$(stty -a -F "$pty")
    local ok=0 flag
    ! grep -q "speed 9600 baud" <<<"$found" || { echo "  open, but still at 9600 baud: $found" >&2; ok=1; }
    for flag in -cstopb -ixon -ixoff -crtscts; do
        stty_has "$found" "$flag" || { echo "  open, but not $flag: $found" >&2; ok=1; }
    done
    echo close >&7
    exec 7>&-
    wait "$checks" || { cat "$t/checks.out" >&2; return 1; }
    wait_line "$t/checks.out" "closed" 1 || return 1
    found=$(stty -a -F "$pty")
    grep -q "speed 9600 baud" <<<"$found" || { echo "  closed, but not at 9600 baud: $found" >&2; ok=1; }
    for flag in cstopb ixon ixoff crtscts; do
        stty_has "$found" "$flag" || { echo "  closed, but not $flag: $found" >&2; ok=1; }
    done
    exec 8>&-
    return $ok
}
check "closing the port gives the line back its speed, stop bits and flow control" line_given_back

# ---- a stuck line: with the other side no longer read, queued blocks
# cannot leave; StopComm returns at once and the close ends in the
# background (the times go to the log)
stuck_line() {
    start_sim --no-handshake --silent || return 1
    mkfifo "$t/checks.in"
    wine "$win_bin/toolkit-checks.exe" stuck COM3 <"$t/checks.in" >"$t/checks.out" 2>&1 &
    local checks=$! ok=0
    pids+=($checks)
    exec 7>"$t/checks.in"
    wait_line "$t/checks.out" "open" 20 || { exec 7>&-; return 1; }
    kill -STOP "$sim_pid"
    echo write >&7
    exec 7>&-
    wait_line "$t/checks.out" "closed" 20 || ok=1
    kill -CONT "$sim_pid"
    wait "$checks" || { cat "$t/checks.out" >&2; ok=1; }
    tr -d '\r' <"$t/checks.out" | sed -n 's/^StopComm took/  StopComm took/p' >&2
    exec 8>&-
    return $ok
}
check "a port whose line is stuck stops at once and closes in the background" stuck_line

# ---- display scale: at 144 dpi the window is 1.5 times its 96-dpi size and
# no caption is cut (the probe measures each with GetTextExtentPoint32)
set_dpi() {
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}
# size="width height" of the window at the given DPI, every page shown once
# with no caption cut.
window_at_dpi() { # dpi
    set_dpi "$1" || return 1
    start_sim --no-handshake || return 1
    start_tool
    wait_state Label1 text Connected 20 || return 1
    wait_state Layout dpi "$1" 5 || return 1
    do_cmd "key Ctrl+Shift+T"
    do_cmd "key Ctrl+Shift+L"
    wait_state PageControl1 tabs 11111 5 || return 1
    local page
    for page in 0 1 2 3 4; do
        do_cmd "select PageControl1 $page"
        wait_state PageControl1 current "$page" 5 || return 1
        wait_state Layout clipped "" 2 || return 1
    done
    size="$(state_get MainForm width) $(state_get MainForm height)"
    stop_tool
}
dpi_144() {
    local at96 at144 ok=0
    window_at_dpi 96 && at96=$size && window_at_dpi 144 && at144=$size || ok=1
    set_dpi 96
    [ $ok -eq 0 ] || return 1
    echo "  window at 96 dpi: ${at96/ /x}, at 144 dpi: ${at144/ /x}" >&2
    # 1.5 times, to the rounding of the frame's parts.
    set -- $at96 $at144
    [ $(( $3 * 2 - $1 * 3 )) -ge -4 ] && [ $(( $3 * 2 - $1 * 3 )) -le 4 ] &&
        [ $(( $4 * 2 - $2 * 3 )) -ge -4 ] && [ $(( $4 * 2 - $2 * 3 )) -le 4 ] ||
        { echo "  not 1.5 times the 96-dpi size" >&2; return 1; }
}
check "at 144 dpi the window is 1.5 times its 96-dpi size and every caption fits" dpi_144

# Every Windows process of the run ends before the server is asked to wait.
for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
timeout 20 wineserver -w 2>/dev/null
echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
