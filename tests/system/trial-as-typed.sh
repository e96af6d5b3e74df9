#!/usr/bin/env bash
# The lines for trying the tool without hardware, from the README and from
# receiver-sim's manual page, typed into an interactive bash on a terminal of
# its own (script), as a new user types them: every job they start in the
# background keeps playing its part (none is stopped by the shell for
# reading the terminal), the tool connects to the simulated receiver and
# tells the companion, and a command sent to the simulator reaches it.
#
#   trial-as-typed.sh SOURCE_DIR BUILD_DIR     (under a virtual display)
set -euo pipefail
src="$1" build="$2"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

# The README's lines, between the ```sh fence after the heading and the
# closing fence; they speak of build/bin from the source folder.
readme="$(awk '/^## Trying it without hardware/ { on = 1; next }
               on && /^```sh/ { inside = 1; next }
               inside && /^```/ { exit }
               inside { print }' "$src/README.md")"
# The manual page's, between .nf and .fi after "wired up", with the
# programs installed on the PATH.
manual="$(awk '/wired up/ { on = 1; next }
               on && /^\.nf/ { inside = 1; next }
               inside && /^\.fi/ { exit }
               inside { print }' "$src/packaging/receiver-sim.1.in" | sed 's/\\-/-/g')"

failed=0
trial() { # NAME BLOCK
  local name="$1" block="$2"
  echo "== $name" >&2
  [ -n "$block" ] || { echo "no trial block in the $name" >&2; return 1; }
  echo "$block" | grep -q 'receiver-sim' || { echo "the $name's block starts no receiver-sim" >&2; return 1; }
  work="$(mktemp -d "$root/trial.XXXXXX")"
  # The README speaks of build/bin from the source folder, and of ~/ports.
  mkdir -p "$work/home" "$work/tree" "$work/bin"
  ln -s "$build" "$work/tree/build"
  # The installed names, for the manual page's lines.
  for p in settool receiver-sim companion-sim; do ln -s "$build/bin/$p" "$work/bin/$p"; done
  transcript="$work/transcript"
  {
    echo "cd $work/tree"
    printf '%s\n' "$block"
    # The block ends with the command sent to the simulator: how it ended.
    echo "echo send-status=\$? > $work/sent"
    # Time for the scan to reach COM3 (about 1.7 s) and the handshake.
    echo "sleep 6"
    echo "jobs -l > $work/jobs"
    echo "kill %1 %2 %3; wait"
    echo "exit"
  } >"$work/typed"

  # Each line is typed once the one before had its time; a terminal that is
  # given it all at once would show the shell no more than a paste.
  (
    while IFS= read -r line; do
      printf '%s\n' "$line"
      sleep 0.3
    done <"$work/typed"
    sleep 8
  ) | HOME="$work/home" PATH="$work/bin:$PATH" PS1='$ ' timeout 60 script -qfec "bash --norc --noprofile -i" "$transcript" >/dev/null 2>&1 ||
    true

  # What the terminal showed, without its control sequences and carriage returns.
  screen="$work/screen"
  sed -e 's/\x1b\[[?0-9;]*[a-zA-Z]//g' -e 's/\r//g' "$transcript" >"$screen"
  fail=0
  say() { echo "$*" >&2; fail=1; }
  [ -s "$work/jobs" ] || say "the shell never listed its jobs"
  if grep -qi stopped "$work/jobs"; then say "a job was stopped by the shell:"; cat "$work/jobs" >&2; fi
  [ "$(grep -c Running "$work/jobs" || true)" -ge 3 ] || { say "not all three jobs kept running:"; cat "$work/jobs" >&2; }
  # The tool probed COM3: the simulator prints each frame it hears (on a
  # line of its own, or after a prompt it came just behind).
  grep -q '3A 02 C0 F8' "$screen" || say "the simulator never heard the tool's Probe on COM3"
  # The companion was told that a receiver is connected.
  grep -q '3003 3003' "$screen" || say "the companion was never told of the receiver"
  grep -q 'no receiver-sim plays' "$screen" && say "the command line found no simulator"
  grep -qx 'send-status=0' "$work/sent" 2>/dev/null || say "the command to the simulator failed: $(cat "$work/sent" 2>/dev/null)"
  grep -qE 'receiver-sim: (bad |unknown command|cannot send|press takes|usage)' "$screen" &&
    say "the simulator refused the command sent to it"
  grep -q 'Stopped' "$screen" && say "the shell stopped a job"
  if [ $fail -ne 0 ]; then
    echo "---- the terminal" >&2
    tail -40 "$screen" >&2
    return 1
  fi
  echo "the $name's trial ran as typed: $(grep -c Running "$work/jobs") jobs running, none stopped"
}
trial README "$readme" || failed=1
trial "manual page" "$manual" || failed=1
exit $failed
