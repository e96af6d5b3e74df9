#!/usr/bin/env bash
# Builds the Debian package from the existing build folder (BUILD_DIR, default
# ./build), checks what it declares and holds, unpacks it into a throwaway
# root and runs the unpacked settool, receiver-sim and companion-sim the way
# an installer would: scan, connect, close with the two Release frames. The
# packaged settool has no test hooks (it must not even name their variables),
# so it is judged from outside: the frames on the line, the messages at
# companion-sim, and its window on the virtual screen. As root it also checks
# the permission-denied hint as an ordinary user.
#
# A real install (apt-get install ./settool_*.deb into /usr) happens only as
# root with CI=true or SETTOOL_PACKAGE_INSTALL=1: it changes the machine and
# pulls dependencies, which nobody running the test suite on a workstation
# expects, while in a throwaway CI container it is the one proof that dpkg
# and apt accept the package for real. Whether the dependencies can be met on
# a fresh Debian 12 is checked every time without installing anything, by
# asking apt to plan the install against an empty package database.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# ---- the scenario, run inside a virtual display by the main part below ----
# scenario BINDIR WORK RESULTS: appends "PASS name" / "FAIL name: why" lines.
if [ "${1:-}" = "--scenario" ]; then
  bindir="$2" work="$3" results="$4"
  sim_pid="" tool_pid="" companion_pid=""
  cleanup() {
    [ -n "$tool_pid" ] && kill -KILL "$tool_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill -KILL "$sim_pid" 2>/dev/null
    [ -n "$companion_pid" ] && kill -KILL "$companion_pid" 2>/dev/null
    return 0
  }
  trap cleanup EXIT
  pass() { echo "PASS $1" >>"$results"; }
  fail() { echo "FAIL $1: $2" >>"$results"; }
  wait_for() { # wait_for FILE REGEX SECONDS
    local i
    for ((i = 0; i < $3 * 20; i++)); do
      grep -qE "$2" "$1" 2>/dev/null && return 0
      sleep 0.05
    done
    return 1
  }

  mkdir -p "$work/ports"
  mkfifo "$work/keys"
  "$bindir/receiver-sim" --port 3 --dir "$work/ports" <"$work/keys" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 3>"$work/keys"
  if ! wait_for "$work/sim.err" '^ready COM3 ' 5; then
    fail "$5 receiver-sim starts" "$(tr '\n' ' ' <"$work/sim.err")"
    exit 0
  fi

  # A companion on the display hears what the tool tells the suite.
  "$bindir/companion-sim" --title Drelmox --id 7 >"$work/companion.out" 2>"$work/companion.err" &
  companion_pid=$!
  if ! wait_for "$work/companion.err" 'ready' 5; then
    fail "$5 companion-sim starts" "$(tr '\n' ' ' <"$work/companion.err")"
  fi

  SETTOOL_PORTS="$work/ports" SETTOOL_REGISTRY="$work/registry" "$bindir/settool" 2>"$work/tool.err" &
  tool_pid=$!

  if wait_for "$work/sim.out" '^3A 02 C0 F8$' 10; then pass "$5 scan probes COM3"
  else fail "$5 scan probes COM3" "no Probe frame reached receiver-sim"; fi
  # Connected: the receiver took the handshake's answer, and the companion
  # got the connected notice (3003 3003).
  if wait_for "$work/sim.out" '^3A 0C B2 ' 10 && wait_for "$work/companion.out" '^3003 3003$' 10; then
    pass "$5 connects and tells the companion"
  else
    fail "$5 connects and tells the companion" "line: $(tail -n 3 "$work/sim.out" | tr '\n' '|') companion: $(tr '\n' '|' <"$work/companion.out")"
  fi
  if xwininfo -name "RF Host/Handset Setting" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    pass "$5 shows its window"
  else
    fail "$5 shows its window" "$(xwininfo -root -tree | grep -c '"') named windows, none 'RF Host/Handset Setting' and viewable"
  fi

  kill -TERM "$tool_pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do kill -0 "$tool_pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$tool_pid" 2>/dev/null; then
    fail "$5 ends on SIGTERM" "still running 5 s later"
  else
    status=0
    wait "$tool_pid" || status=$?
    if [ "$status" -eq 0 ]; then pass "$5 ends on SIGTERM"; else fail "$5 ends on SIGTERM" "exit status $status"; fi
  fi
  tool_pid=""

  # The tool drains its write queue before closing, so both frames are on
  # the line by the time it has ended; give the simulator a moment to print.
  sleep 0.3
  echo quit >&3
  exec 3>&-
  for ((i = 0; i < 40; i++)); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.05; done
  # A Release frame: 3A 04 F0, the two release bytes, and a check byte that
  # makes the XOR of the whole frame zero.
  releases=0
  while read -r line; do
    if [[ "$line" =~ ^3A\ 04\ F0\ [0-9A-F]{2}\ [0-9A-F]{2}\ [0-9A-F]{2}$ ]]; then
      x=0
      for b in $line; do x=$((x ^ 16#$b)); done
      if [ "$x" -eq 0 ]; then releases=$((releases + 1)); fi
    fi
  done < <(tail -n 2 "$work/sim.out")
  if [ "$releases" -eq 2 ]; then pass "$5 closing sends two Release frames"
  else fail "$5 closing sends two Release frames" "last frames: $(tail -n 2 "$work/sim.out" | tr '\n' '|')"; fi
  exit 0
fi

# ---- main part ----
build="${BUILD_DIR:-$root/build}"
passed=0 failed=0 skipped=()
pass() { passed=$((passed + 1)); echo "  ok    $1"; }
fail() { failed=$((failed + 1)); echo "  FAIL  $1${2:+: $2}"; }
skip() { skipped+=("$1"); echo "  skip  $1${2:+: $2}"; }
check() { # check NAME COMMAND...: passes when the command succeeds
  local name="$1"; shift
  if "$@" >/dev/null 2>&1; then pass "$name"; else fail "$name"; fi
}
summary() {
  local extra=""
  [ ${#skipped[@]} -gt 0 ] && extra=" (skipped: $(IFS=,; echo "${skipped[*]}"))"
  echo "package: $passed passed, $failed failed$extra in ${SECONDS}s"
  [ "$failed" -eq 0 ]
}

bash "$root/scripts/setup.sh" dpkg-dev file desktop-file-utils groff-base lintian git

work="$(mktemp -d)"
sim_pid="" tool_pid="" installed_here=""
cleanup() {
  [ -n "$tool_pid" ] && kill -KILL "$tool_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -KILL "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The permission check runs the tool as nobody, who must reach the unpacked
# files and the ports folder.
chmod 755 "$work"

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "test-package: no build in $build (run scripts/build.sh first)" >&2
  fail "build folder exists"; summary; exit 1
fi
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
# A build folder configured before packaging existed has no CPack config yet.
[ -f "$build/CPackConfig.cmake" ] || cmake -S "$root" -B "$build" >/dev/null

# cpack first builds whatever is out of date in the build folder (its
# preinstall step), which takes long only when the build was not run first.
# The package dates itself (by the commit); a SOURCE_DATE_EPOCH from the
# caller would hide whether it does.
echo "== package: building"
rm -f "$build"/package/settool_*.deb
if (cd "$build" && env -u SOURCE_DATE_EPOCH cpack -G DEB -B "$build/package") >"$work/cpack.log" 2>&1; then :; else
  cat "$work/cpack.log" >&2
fi
debs=("$build"/package/settool_*.deb)
if [ ! -f "${debs[0]}" ] || [ ${#debs[@]} -ne 1 ]; then
  fail "cpack makes one settool_*.deb" "see output above"; summary; exit 1
fi
deb="${debs[0]}"
pass "cpack makes $(basename "$deb")"

echo "== package: control fields and files"
dpkg-deb -f "$deb" >"$work/control"
field() { sed -n "s/^$1: //p" "$work/control"; }
[ "$(field Package)" = settool ] && pass "Package is settool" || fail "Package is settool" "$(field Package)"
# The project's version and a Debian revision (the changelog's, checked below).
[ -n "$version" ] && [[ "$(field Version)" =~ ^"$version"-[0-9]+$ ]] && pass "Version is the project's ($(field Version))" \
  || fail "Version is the project's" "control '$(field Version)', project '$version'"
[ -n "$(field Maintainer)" ] && [ -n "$(field Section)" ] && [ -n "$(field Description)" ] \
  && pass "Maintainer, Section, Description set" || fail "Maintainer, Section, Description set"
depends="$(field Depends)"
missing=""
# What the programs link, as dpkg-shlibdeps finds it (it versions libc6
# always, the others only when a newer symbol is used).
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libxcb1 libudev1; do
  [[ ", $depends," == *", $lib ("* || ", $depends," == *", $lib,"* ]] || missing+=" $lib"
done
[[ ", $depends" == *", libc6 (>= "* ]] || missing+=" libc6-version"
[ -z "$missing" ] && pass "Depends lists the linked libraries" \
  || fail "Depends lists the linked libraries" "missing:$missing in '$depends'"

dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort >"$work/files"
expected=(usr/bin/settool usr/bin/receiver-sim usr/bin/companion-sim
  usr/share/applications/settool.desktop
  usr/share/icons/hicolor/scalable/apps/settool.svg usr/share/icons/hicolor/256x256/apps/settool.png
  usr/share/man/man1/settool.1.gz usr/share/man/man1/receiver-sim.1.gz usr/share/man/man1/companion-sim.1.gz
  usr/share/doc/settool/README.md usr/share/doc/settool/60-settool-receiver.rules usr/share/doc/settool/copyright
  usr/share/doc/settool/changelog.Debian.gz usr/share/lintian/overrides/settool)
absent=""
for f in "${expected[@]}"; do grep -qxF "$f" "$work/files" || absent+=" $f"; done
[ -z "$absent" ] && pass "holds programs, desktop entry, icons, manual pages, docs, copyright, changelog" \
  || fail "holds programs, desktop entry, icons, manual pages, docs, copyright, changelog" "absent:$absent"
# Anything else (a library, a header, a test binary) is an install rule that
# leaked into the package.
stray="$(grep -vxF -f <(printf '%s\n' "${expected[@]}") "$work/files" | grep -v '^usr/share/doc/settool/' || true)"
[ -z "$stray" ] && pass "holds nothing else" || fail "holds nothing else" "$(echo "$stray" | tr '\n' ' ')"

# Debian's own checker. The package must draw no error and no warning (what
# it reports and the package means is overridden in the package, with the
# reason), nor the notes on unhardened or unstripped programs.
echo "== package: lintian"
lintian_status=0
lintian --display-info --fail-on error,warning "$deb" >"$work/lintian.out" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.out" >"$work/lintian.tags" || true
if [ "$lintian_status" -eq 0 ] && ! grep -qE '^[EW]: ' "$work/lintian.tags"; then
  pass "lintian: no error, no warning"
else
  fail "lintian: no error, no warning" "status $lintian_status: $(grep -E '^[EW]: ' "$work/lintian.tags" | head -n 8 | tr '\n' '|')"
fi
notes="$(grep -E '^I: .*(hardening-no-bindnow|hardening-no-fortify-functions|binary-has-unneeded-section)' "$work/lintian.tags" || true)"
[ -z "$notes" ] && pass "lintian: programs hardened (bindnow, fortify) and without unneeded sections" \
  || fail "lintian: programs hardened (bindnow, fortify) and without unneeded sections" "$(echo "$notes" | tr '\n' '|')"
# Any other note is shown, not judged.
grep -E '^[IP]: ' "$work/lintian.tags" | sed 's/^/    lintian: /' || true

echo "== package: dependencies on a fresh Debian 12 (apt plan, nothing installed)"
if ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then
  : >"$work/empty-status"
  if apt-get install -s -q --no-install-recommends -o Debug::NoLocking=1 \
       -o Dir::State::status="$work/empty-status" "$deb" >"$work/apt-plan" 2>&1 \
     && grep -q '^Inst settool ' "$work/apt-plan"; then
    pass "apt can meet every dependency from an empty system ($(grep -c '^Inst ' "$work/apt-plan") packages)"
  else
    fail "apt can meet every dependency from an empty system" "$(grep -E '^(E:| )' "$work/apt-plan" | head -5 | tr '\n' ' ')"
  fi
else
  skip "fresh-system dependency plan" "no apt package lists (apt-get update)"
fi

echo "== package: unpacked into a throwaway root"
dpkg -x "$deb" "$work/root"
# The tests' probe is a program of its own (settool-probe), never shipped:
# none of its variables is named in the packaged program. The registry key's name, which every
# build holds, shows that strings reads the file.
hooks='SETTOOL_(STATE_FILE|DIALOG_RECORD|TEST_CONTROL|ONE_COPY)'
strings "$work/root/usr/bin/settool" >"$work/settool.strings"
named="$(grep -oE "$hooks" "$work/settool.strings" | sort -u | tr '\n' ' ' || true)"
if [ -z "$named" ] && grep -q KORVAN "$work/settool.strings"; then
  pass "packaged settool has no test hooks"
else
  fail "packaged settool has no test hooks" "${named:-strings found nothing at all}"
fi
desktop="$work/root/usr/share/applications/settool.desktop"
check "desktop entry validates" desktop-file-validate "$desktop"
exec_cmd="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[ -x "$work/root/usr/bin/$exec_cmd" ] && [ -f "$work/root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] \
  && pass "Exec and Icon name installed files" || fail "Exec and Icon name installed files" "Exec=$exec_cmd Icon=$icon"
file "$work/root/usr/share/icons/hicolor/256x256/apps/settool.png" | grep -q 'PNG image data, 256 x 256' \
  && pass "PNG icon is 256x256" || fail "PNG icon is 256x256" "$(file -b "$work/root/usr/share/icons/hicolor/256x256/apps/settool.png")"

# The manual pages: gzip-compressed as Debian keeps them, and formatted
# without a single warning.
for page in settool receiver-sim companion-sim; do
  man="$work/root/usr/share/man/man1/$page.1.gz"
  if gzip -t "$man" 2>/dev/null && [ "$(gzip -dc "$man" | head -c 4)" = ".TH " ]; then
    pass "manual page $page(1) is a compressed man page"
  else
    fail "manual page $page(1) is a compressed man page" "$(file -b "$man" 2>&1)"
  fi
  gzip -dc "$man" 2>/dev/null | groff -man -Tutf8 -ww -z >"$work/man.warnings" 2>&1 || true
  [ ! -s "$work/man.warnings" ] && pass "manual page $page(1) formats without warnings" \
    || fail "manual page $page(1) formats without warnings" "$(head -n 3 "$work/man.warnings" | tr '\n' ' ')"
done
# settool(1) tells what a user needs to get going. One long line per
# paragraph and no hyphens, so phrases are found whole.
man="$work/root/usr/share/man/man1/settool.1.gz"
gzip -dc "$man" 2>/dev/null | groff -man -Tutf8 -rLL=5000n -rHY=0 2>/dev/null | col -b >"$work/man.txt" || true
unsaid=""
for topic in "NAME" "SETTOOL_PORTS" "SETTOOL_REGISTRY" "HKEY_CURRENT_USER" "dialout" "COM1 to COM24" \
  "COM25" "Device Manager" "no effect" "settool $version"; do
  grep -qF "$topic" "$work/man.txt" || unsaid+=" '$topic'"
done
[ -z "$unsaid" ] && pass "manual page covers ports, environment, key, group, arguments" \
  || fail "manual page covers ports, environment, key, group, arguments" "missing:$unsaid"
# Each simulator's page has an entry of its own for every option and every
# command on standard input that the simulator has: receiver-sim names them
# in its usage text, companion-sim (which has none) in its source. In ASCII,
# with one line a paragraph, an entry's tag starts a line seven columns in.
entries_missing() { # entries_missing PAGE SECTION WORD...: the words with no entry in that section
  local page="$1" section="$2" w missing=""
  shift 2
  gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" 2>/dev/null | groff -man -Tascii -rLL=5000n -rHY=0 2>/dev/null \
    | col -b | awk -v s="$section" '/^[A-Z][A-Z ]*$/ { on = ($0 == s); next } on' >"$work/$page.$section"
  for w in "$@"; do grep -qE -- "^ {7}$w( |\$)" "$work/$page.$section" || missing+=" $w"; done
  echo "$missing"
}
"$work/root/usr/bin/receiver-sim" --help >/dev/null 2>"$work/sim.usage" || true
mapfile -t sim_options < <(grep -oE -- '--[a-z][a-z-]*' "$work/sim.usage" | sort -u)
# The commands line and the lines that go on with "| ...".
mapfile -t sim_commands < <(awk '/^commands:/ { on = 1; sub(/^commands:/, ""); print; next }
                                 on && /^ +\|/ { print; next } { on = 0 }' "$work/sim.usage" |
  tr '|' '\n' | awk 'NF { print $1 }')
if [ ${#sim_options[@]} -eq 0 ] || [ ${#sim_commands[@]} -eq 0 ]; then
  fail "receiver-sim(1) documents every option and command" "no options or commands in: $(head -n 2 "$work/sim.usage" | tr '\n' ' ')"
else
  missing="$(entries_missing receiver-sim OPTIONS "${sim_options[@]}")$(entries_missing receiver-sim COMMANDS "${sim_commands[@]}")"
  [ -z "$missing" ] && pass "receiver-sim(1) documents every option and command (${#sim_options[@]} and ${#sim_commands[@]})" \
    || fail "receiver-sim(1) documents every option and command" "no entry for:$missing"
fi
companion_src="$root/tools/companion-sim/main.cpp"
mapfile -t companion_options < <(grep -oE 'arg == "--[a-z-]+"' "$companion_src" | grep -oE -- '--[a-z-]+' | sort -u)
mapfile -t companion_commands < <(grep -oE 'verb == "[a-z]+"' "$companion_src" | grep -oE '"[a-z]+"' | tr -d '"' | sort -u)
if [ ${#companion_options[@]} -eq 0 ] || [ ${#companion_commands[@]} -eq 0 ]; then
  fail "companion-sim(1) documents every option and command" "none found in $companion_src"
else
  missing="$(entries_missing companion-sim OPTIONS "${companion_options[@]}")$(entries_missing companion-sim COMMANDS "${companion_commands[@]}")"
  [ -z "$missing" ] && pass "companion-sim(1) documents every option and command (${#companion_options[@]} and ${#companion_commands[@]})" \
    || fail "companion-sim(1) documents every option and command" "no entry for:$missing"
fi

# The changelog as Debian keeps it: compressed with gzip -9n (no name and no
# time in the header, so the same bytes on every build), and its top entry
# is the package's version.
changelog="$work/root/usr/share/doc/settool/changelog.Debian.gz"
read -r -a gz_header < <(od -An -tu1 -N9 "$changelog" 2>/dev/null || true)
if [ ${#gz_header[@]} -eq 9 ] && [ "${gz_header[0]}" = 31 ] && [ "${gz_header[1]}" = 139 ] \
   && [ $((gz_header[3] & 8)) -eq 0 ] && [ "${gz_header[*]:4:4}" = "0 0 0 0" ] && [ "${gz_header[8]}" = 2 ]; then
  pass "changelog.Debian.gz is gzip -9n (no name, no time)"
else
  fail "changelog.Debian.gz is gzip -9n (no name, no time)" "header: ${gz_header[*]:-none}"
fi
gzip -dc "$changelog" >"$work/changelog" 2>/dev/null || true
top="$(dpkg-parsechangelog -l "$work/changelog" -SVersion 2>/dev/null || true)"
[ -n "$top" ] && [ "$top" = "$(field Version)" ] && pass "changelog's top entry is the package's version ($top)" \
  || fail "changelog's top entry is the package's version" "changelog '$top', package '$(field Version)'"

# The copyright file in Debian's machine-readable form: a header paragraph,
# then every file under a Copyright and a License.
copyright="$work/root/usr/share/doc/settool/copyright"
if head -n 1 "$copyright" 2>/dev/null | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  && grep -qx 'Files: \*' "$copyright" && grep -q '^Copyright: ' "$copyright" && grep -q '^License: ' "$copyright"; then
  pass "copyright file is machine-readable and covers every file"
else
  fail "copyright file is machine-readable and covers every file" "$(head -n 3 "$copyright" 2>&1 | tr '\n' ' ')"
fi
# Every file is MIT, by the project's developers, and the terms given are
# LICENSE's word for word.
files_paragraph="$(awk 'BEGIN { RS = ""; FS = "\n" } $1 == "Files: *"' "$copyright" 2>/dev/null)"
awk 'BEGIN { RS = ""; FS = "\n" } $1 == "License: MIT" && NF > 1 {
  for (i = 2; i <= NF; i++) { l = $i; sub(/^ /, "", l); if (l == ".") l = ""; print l } }' "$copyright" \
  >"$work/copyright.mit" 2>/dev/null || true
if grep -qx 'Copyright: 2026 The settool developers' <<<"$files_paragraph" && grep -qx 'License: MIT' <<<"$files_paragraph" \
   && [ -s "$work/copyright.mit" ] && sed -n '/^Permission is hereby granted/,$p' "$root/LICENSE" | cmp -s - "$work/copyright.mit"; then
  pass "copyright: every file MIT, with the terms of LICENSE"
else
  fail "copyright: every file MIT, with the terms of LICENSE" "$(echo "$files_paragraph" | tr '\n' '|'); $(sed -n '/^Permission is hereby granted/,$p' "$root/LICENSE" | diff - "$work/copyright.mit" | head -n 4 | tr '\n' '|')"
fi

# The packaged README, the user's manual, reads whole where it is installed:
# every picture it shows and every relative link it makes, and those of each
# page it links (followed in turn), name a file the package holds, and a
# link to a heading names one that the page has. Fenced code is not read.
# Links with a scheme (https:, mailto:) lead out of the package and are left
# alone.
echo "== package: the README's pictures and links"
doc_root="$work/root"
slugs() { # slugs PAGE: the anchors of its headings, as GitHub makes them
  awk '/^```/ { fence = !fence; next } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}
pages=(usr/share/doc/settool/README.md) seen_pages=() broken=() pictures=0 links=0
while [ ${#pages[@]} -gt 0 ]; do
  page="${pages[0]}"
  pages=("${pages[@]:1}")
  [[ " ${seen_pages[*]} " == *" $page "* ]] && continue
  seen_pages+=("$page")
  if [ ! -f "$doc_root/$page" ]; then broken+=("$page: not in the package"); continue; fi
  # Each link's target: what stands between "](" and the closing parenthesis
  # (or a space before a title); a picture's "!" before its "[" tells it.
  # The page is read as one line, as a link's text may run over two.
  while IFS=$'\t' read -r kind target; do
    case "$target" in
      [a-zA-Z]*:*) continue ;; # https:, mailto:
    esac
    if [ "$kind" = picture ]; then pictures=$((pictures + 1)); else links=$((links + 1)); fi
    file="${target%%#*}" anchor=""
    [[ "$target" == *"#"* ]] && anchor="${target#*#}"
    if [ -z "$file" ]; then
      resolved="$page"
    else
      resolved="$(realpath -m --relative-to="$doc_root" "$doc_root/$(dirname "$page")/$file")"
      if [[ "$resolved" == ../* ]] || ! grep -qxF "$resolved" "$work/files"; then
        broken+=("$page: $target (no $resolved in the package)")
        continue
      fi
    fi
    if [ "$kind" = picture ] && ! file -b "$doc_root/$resolved" | grep -q 'image data'; then
      broken+=("$page: $target (not a picture: $(file -b "$doc_root/$resolved"))")
    fi
    if [ -n "$anchor" ] && ! slugs "$doc_root/$resolved" | grep -qxF "$anchor"; then
      broken+=("$page: $target (no heading '$anchor' in $resolved)")
    fi
    [[ "$resolved" == *.md ]] && pages+=("$resolved")
  done < <(awk '/^```/ { fence = !fence; next } !fence' "$doc_root/$page" | tr '\n' ' ' |
             grep -oE '!?\[[^]]*\]\([^) ]+' | sed -E 's/^!\[[^]]*\]\(/picture\t/; s/^\[[^]]*\]\(/link\t/')
done
if [ ${#broken[@]} -eq 0 ] && [ "$pictures" -gt 0 ]; then
  pass "README and the ${#seen_pages[@]} pages it leads to: $pictures pictures and $links links resolve in the package"
else
  fail "README's pictures and links resolve in the package" \
    "$pictures pictures, $links links read; broken: $(printf '%s; ' "${broken[@]}")"
fi

run_scenario() { # run_scenario BINDIR LABEL
  local dir="$work/run-$2" results="$work/results-$2"
  mkdir -p "$dir"
  : >"$results"
  timeout 40 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --scenario "$1" "$dir" "$results" "$2" \
    >"$dir/xvfb.log" 2>&1 || true
  [ -s "$results" ] || echo "FAIL $2 scenario ran: $(tail -n 3 "$dir/xvfb.log" | tr '\n' ' ')" >>"$results"
  while read -r verdict rest; do
    if [ "$verdict" = PASS ]; then pass "$rest"; else fail "$rest"; fi
  done <"$results"
  grep -q '^FAIL' "$results" && [ -f "$dir/tool.err" ] && sed 's/^/    settool: /' "$dir/tool.err" | head -n 10
  return 0
}
run_scenario "$work/root/usr/bin" unpacked

echo "== package: permission denied, as an ordinary user"
if [ "$(id -u)" -ne 0 ]; then
  skip "permission-denied hint" "needs root to make a root-only port"
elif ! id nobody >/dev/null 2>&1 || ! command -v setpriv >/dev/null || ! getent group dialout >/dev/null; then
  skip "permission-denied hint" "no user nobody, no setpriv or no dialout group"
else
  perm="$work/perm"
  mkdir -p "$perm/ports" "$perm/home"
  chown nobody "$perm/home"
  mkfifo "$perm/keys"
  "$work/root/usr/bin/receiver-sim" --port 3 --dir "$perm/ports" <"$perm/keys" >"$perm/sim.out" 2>"$perm/sim.err" &
  sim_pid=$!
  exec 4>"$perm/keys"
  for ((i = 0; i < 100; i++)); do grep -q '^ready COM3 ' "$perm/sim.err" 2>/dev/null && break; sleep 0.05; done
  pty="$(readlink "$perm/ports/COM3" || true)"
  # The dialout group's, as udev gives serial adapters; nobody is not in it.
  if [ -n "$pty" ]; then chgrp dialout "$pty" && chmod 660 "$pty"; else fail "receiver-sim links COM3" "$(tr '\n' ' ' <"$perm/sim.err")"; fi
  # setpriv execs the tool itself, so the signal below reaches it directly.
  # The serial layer is the same on every Qt platform: no display needed.
  HOME="$perm/home" QT_QPA_PLATFORM=offscreen SETTOOL_PORTS="$perm/ports" SETTOOL_REGISTRY="$perm/home/registry" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/root/usr/bin/settool" 2>"$perm/tool.err" &
  tool_pid=$!
  hint="settool: cannot open COM3 ($perm/ports/COM3): permission denied: the device belongs to the dialout group, and you are not in it; add your user to the dialout group (sudo usermod -aG dialout \$USER) and log in again"
  for ((i = 0; i < 200; i++)); do grep -qF "$hint" "$perm/tool.err" && break; sleep 0.05; done
  alive=no
  kill -0 "$tool_pid" 2>/dev/null && alive=yes
  # By now the scan has ended with the "Receiver not found" box open, which
  # a SIGTERM does not get past: the tool is ended by force, as how it ends
  # is not what this check is about.
  kill -KILL "$tool_pid" 2>/dev/null || true
  wait "$tool_pid" 2>/dev/null || true
  tool_pid=""
  echo quit >&4
  exec 4>&-
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  if [ "$(grep -cF "$hint" "$perm/tool.err")" -eq 1 ] && [ "$alive" = yes ]; then
    pass "one stderr line names COM3, the reason and the dialout remedy; the tool keeps running"
  else
    fail "one stderr line names COM3, the reason and the dialout remedy" "alive=$alive, stderr: $(tr '\n' '|' <"$perm/tool.err")"
  fi
  [ ! -s "$perm/sim.out" ] && pass "nothing reaches a port the tool may not open" \
    || fail "nothing reaches a port the tool may not open" "$(tr '\n' '|' <"$perm/sim.out")"
fi

# The package is reproducible: the same sources built in another folder give
# the same .deb byte for byte, with no SOURCE_DATE_EPOCH given (the package
# takes the commit's time). The other folder is a clone of this checkout at
# the same commit, with the working tree's own files over it, so the check
# holds for uncommitted work too. It builds the packaged programs alone (no
# tests, no benchmarks) with the same build type, compiler and launcher, its
# build folder where this one lies in the sources: the programs' build IDs
# hash their debug information, which names the build folder relative to the
# sources. The copy lies at the same place on every run, inside this build
# folder, so that with ccache a later run compiles only what changed.
echo "== package: reproducible"
real_root="$(cd "$root" && pwd -P)" real_build="$(cd "$build" && pwd -P)"
if ! checkout_top="$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" \
   || [ "$(cd "$checkout_top" && pwd -P)" != "$real_root" ]; then
  skip "reproducible package" "the sources are not a git checkout"
elif [[ "$real_build" != "$real_root"/* ]]; then
  skip "reproducible package" "the build folder $build is not inside the sources"
else
  repro_start=$SECONDS
  epoch="$(git -C "$root" log -1 --format=%ct)"
  stamp="$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')"
  dates="$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | awk '{ print $4 " " $5 }' | sort -u | tr '\n' ' ')"
  [ "$dates" = "$stamp " ] && pass "every file in the package is dated by the commit ($stamp)" \
    || fail "every file in the package is dated by the commit ($stamp)" "dates: $dates"
  copy="$build/reproducible"
  build_rel="${real_build#"$real_root"/}"
  copy_build="$copy/$build_rel"
  rm -rf "$copy"
  cache_var() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  copy_args=(-DCMAKE_BUILD_TYPE="$(cache_var CMAKE_BUILD_TYPE)" -DCMAKE_CXX_COMPILER="$(cache_var CMAKE_CXX_COMPILER)"
    -DSETTOOL_BUILD_TESTS=OFF -DSETTOOL_BUILD_BENCH=OFF)
  launcher="$(cache_var CMAKE_CXX_COMPILER_LAUNCHER)"
  [ -n "$launcher" ] && copy_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
  if git clone -q --shared --no-checkout "$root" "$copy" >"$work/copy.log" 2>&1 \
     && git -C "$copy" update-ref --no-deref HEAD "$(git -C "$root" rev-parse HEAD)" \
     && (cd "$root" && git ls-files -z --cached --others --exclude-standard \
           | while IFS= read -r -d '' f; do
               [[ "$f" == "$build_rel"/* ]] && continue # a build folder git does not ignore
               if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
             done \
           | tar --null -T - -cf -) | tar -xf - -C "$copy" \
     && cmake -S "$copy" -B "$copy_build" "${copy_args[@]}" >>"$work/copy.log" 2>&1 \
     && cmake --build "$copy_build" -j"$(nproc)" >>"$work/copy.log" 2>&1 \
     && (cd "$copy_build" && env -u SOURCE_DATE_EPOCH cpack -G DEB -B "$copy_build/package") >>"$work/copy.log" 2>&1; then
    copy_deb="$copy_build/package/$(basename "$deb")"
    if cmp -s "$deb" "$copy_deb"; then
      pass "a second folder gives the same package (sha256 $(sha256sum "$deb" | cut -d' ' -f1), $((SECONDS - repro_start)) s)"
    else
      fail "a second folder gives the same package" "$(sha256sum "$deb" "$copy_deb" 2>&1 | tr '\n' ' ')"
    fi
  else
    fail "a second folder gives the same package" "the second build failed: $(tail -n 5 "$work/copy.log" | tr '\n' ' ')"
  fi
  rm -rf "$copy"
fi

echo "== package: real install"
if [ "$(id -u)" -eq 0 ] && { [ "${CI:-}" = true ] || [ "${SETTOOL_PACKAGE_INSTALL:-}" = 1 ]; }; then
  dpkg-query -W -f='${Status}' settool 2>/dev/null | grep -q "install ok installed" || installed_here=yes
  # --reinstall: a rebuilt package of the same version must replace the old files.
  if DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall -o DPkg::Lock::Timeout=600 "$deb" \
       >"$work/apt-install" 2>&1; then
    pass "apt-get install ./$(basename "$deb")"
    [ "$(dpkg-query -S /usr/bin/settool 2>/dev/null)" = "settool: /usr/bin/settool" ] \
      && pass "/usr/bin/settool belongs to the package" || fail "/usr/bin/settool belongs to the package"
    run_scenario /usr/bin installed
  else
    fail "apt-get install ./$(basename "$deb")" "$(tail -n 5 "$work/apt-install" | tr '\n' ' ')"
  fi
  if [ -n "$installed_here" ]; then
    apt-get remove -y -q -o DPkg::Lock::Timeout=600 settool >/dev/null 2>&1 || echo "test-package: could not remove settool again" >&2
  fi
else
  skip "real install" "only as root with CI=true or SETTOOL_PACKAGE_INSTALL=1"
fi

echo "package file: $deb"
summary
