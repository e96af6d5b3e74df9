# What the scripts that show the window under a virtual display share (its
# pictures, its accessibility tree); sourced, never run. Each sets `root`
# (the repository) before sourcing it, and `out` (where pictures go) before
# taking any. Messages start with the script's name.

me="$(basename "$0" .sh)"
bin="${BUILD_DIR:-$root/build}/bin"
started=()           # what stop_started ends: add each $! to it
state="" control_file="" # set by start_tool, or by the script itself
patience=300         # wait_for's tries, 50 ms apart
settle=0.3           # seconds the window is given after each control
xvfb_wrap=()         # a command the second run goes through (dbus-run-session --)

# need PROGRAM...: stops unless each is built.
need() {
  local program
  for program in "$@"; do
    if [ ! -x "$bin/$program" ]; then
      echo "$me: $bin/$program is missing; run: bash scripts/build.sh" >&2
      exit 1
    fi
  done
}

# in_xvfb ARG...: runs the script again, with these arguments, under a
# virtual 1280x1024 display; in that second run it returns at once.
# -noreset: without it the server resets when its last client has gone, and
# a program started right after one has ended (the next run of
# screenshots-desk.sh) cannot connect meanwhile.
in_xvfb() {
  [ -n "${SETTOOL_SHOTS_IN_XVFB:-}" ] && return 0
  export SETTOOL_SHOTS_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "${xvfb_wrap[@]}" bash "$0" "$@"
}

# before_exit: what a script must end before its folder goes (Wine's server).
before_exit() { :; }

# make_work [MKTEMP_TEMPLATE]: the scratch folder $work; at exit what was
# started is ended and the folder removed.
make_work() {
  work="$(mktemp -d "$@")"
  trap 'before_exit; stop_started; rm -rf "$work"' EXIT
}

# stop_started: SIGTERM to what was started, and a wait for its end, so that
# the next run (or the display's end) finds none of it left.
stop_started() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
  exec 3>&-
}

# start_sim DIR [OPTION...]: receiver-sim playing COM3 in DIR/ports, its log
# DIR/sim.log; it reads commands from the FIFO DIR/keys, held open on fd 3
# (echo "press ..." >&3). Back once it is ready.
start_sim() {
  local dir="$1" _
  shift
  mkdir -p "$dir/ports"
  mkfifo "$dir/keys"
  "$bin/receiver-sim" --port 3 --dir "$dir/ports" "$@" <"$dir/keys" >/dev/null 2>"$dir/sim.log" &
  started+=($!)
  exec 3>"$dir/keys"
  for _ in $(seq 1 100); do
    grep -q '^ready' "$dir/sim.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$me: receiver-sim did not start: $(cat "$dir/sim.log")" >&2
  return 1
}

# start_tool DIR [VAR=VALUE...]: settool-probe with those variables, on the
# ports of start_sim DIR, its state file, control FIFO and registry in DIR
# and its standard error in DIR/settool.log.
start_tool() {
  local dir="$1"
  shift
  state="$dir/state" control_file="$dir/control"
  mkfifo "$control_file"
  env "$@" SETTOOL_PORTS="$dir/ports" SETTOOL_STATE_FILE="$state" SETTOOL_TEST_CONTROL="$control_file" \
    SETTOOL_REGISTRY="$dir/registry" "$bin/settool-probe" 2>"$dir/settool.log" &
  started+=($!)
}

# wait_for REGEX: until a line of the state file matches.
wait_for() {
  local _
  for _ in $(seq 1 "$patience"); do
    grep -qE "$1" "$state" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$me: timed out waiting for $1" >&2
  return 1
}

# control COMMAND: one operator action through the probe, then time for
# the window to follow. Appended (>>), not written (>): on the Linux
# probe's FIFO the two are the same, since a FIFO is never truncated, but
# under Wine the channel is a plain file that the probe reads on from where
# it stopped, and > would cut it back under it: a line as long as what it
# had read already, or longer, would be lost or cut short.
control() {
  printf '%s\n' "$1" >>"$control_file"
  sleep "$settle"
}

window_id() { xwininfo -root -tree | awk '/"RF Host\/Handset Setting"/ {print $1; exit}'; }

# shot NAME: the window alone, as $out/NAME.
shot() {
  import -window "$(window_id)" "$out/$1"
  echo "$out/$1"
}

# shot_screen NAME: the whole screen, and where the window lies on it.
shot_screen() {
  import -window root "$out/$1"
  echo "$out/$1: window at $(xwininfo -id "$(window_id)" | awk '/Absolute upper-left|Width|Height/ {printf "%s ", $NF}')"
}

# shot_area GEOMETRY NAME: that area of the screen, at twice its size.
shot_area() {
  import -window root -crop "$1" "$work/area.png" && convert "$work/area.png" +repage -scale 200% "$out/$2"
  echo "$out/$2"
}

# tray_shots X Y TIP MENU PAUSE SUFFIX: the pointer rests on the icon at X,Y
# until its tooltip shows (the area TIP of the screen, tray$SUFFIX.png); a
# right click opens its menu (PAUSE seconds later, the area MENU,
# tray-menu$SUFFIX.png), which Escape closes.
tray_shots() {
  xdotool mousemove "$1" "$2"
  sleep 1.5 # the tooltip shows after the pointer rests
  shot_area "$3" "tray$6.png"
  xdotool click 3
  sleep "$5"
  shot_area "$4" "tray-menu$6.png"
  xdotool key Escape
}
