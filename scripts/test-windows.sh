#!/usr/bin/env bash
# The Windows build: installs the cross compiler and Wine when missing,
# cross-builds settool.exe, its test build settool-probe.exe and
# companion-sim.exe in build-win, builds the Linux receiver-sim in
# build-win-linux, makes the setup program and the zip (cpack: NSIS and
# ZIP), and runs the Wine tests under a virtual display.
# Closes with "wine: N passed, M failed".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
win="${WIN_BUILD_DIR:-$root/build-win}"
lin="${WIN_LINUX_BUILD_DIR:-$root/build-win-linux}"
bash "$root/scripts/setup.sh" g++-mingw-w64-x86-64-posix wine wine64 fonts-wine xvfb xauth nsis

# The Wine tests drive settool-probe.exe, the test build of the program
# (tests/support/probe); settool.exe is the product alone, and what the
# installers take. The cross build has no GoogleTest: of the tests it builds
# the probe and the small programs the Wine tests run.
cmake -S "$root" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSETTOOL_WITH_QT=OFF -DSETTOOL_WITH_WIN32=ON \
  -DSETTOOL_BUILD_TESTS=OFF -DSETTOOL_BUILD_PROBE=ON >/dev/null
cmake --build "$win" --target settool settool-probe companion-sim port-arrival toolkit-checks -j2
cmake -S "$root" -B "$lin" -DCMAKE_BUILD_TYPE=Release -DSETTOOL_BUILD_TESTS=OFF >/dev/null
cmake --build "$lin" --target receiver-sim -j2

# No DLL beyond Windows' own.
for exe in settool settool-probe; do
  if x86_64-w64-mingw32-objdump -p "$win/bin/$exe.exe" | grep 'DLL Name' | grep -viE 'kernel32|user32|gdi32|advapi32|shell32|comctl32|msvcrt'; then
    echo "$exe.exe needs a DLL that Windows does not bring" >&2
    exit 1
  fi
done
# The product names no test hook's variable; the registry key's name, which
# every build holds, shows that strings reads it, and the test build, which
# must name them, that the check can fail.
hooks='SETTOOL_(STATE_FILE|DIALOG_RECORD|TEST_CONTROL|ONE_COPY)'
strings "$win/bin/settool.exe" >"$win/settool.strings"
strings "$win/bin/settool-probe.exe" >"$win/settool-probe.strings"
if grep -qE "$hooks" "$win/settool.strings" || ! grep -q KORVAN "$win/settool.strings"; then
  echo "settool.exe names a test hook's variable (or strings cannot read it)" >&2
  exit 1
fi
if ! grep -qE "$hooks" "$win/settool-probe.strings"; then
  echo "settool-probe.exe names no test hook's variable: the Wine tests cannot drive it" >&2
  exit 1
fi
echo "settool.exe: no test hooks" >&2

# The installers, from the program just built (they take settool.exe).
rm -f "$win"/settool-*-win64.exe "$win"/settool-*-win64.zip
(cd "$win" && cpack >"$win/cpack.log" 2>&1) || { cat "$win/cpack.log" >&2; exit 1; }
setup=$(ls "$win"/settool-*-win64.exe)
zip=$(ls "$win"/settool-*-win64.zip)
listing=$(cmake -E tar tf "$zip")
for f in settool.exe README.md LICENSE.txt; do
  grep -qx "settool-[^/]*-win64/$f" <<<"$listing" || { echo "$zip holds no $f" >&2; exit 1; }
done
# The setup program shows the licence: CPack writes the page into the NSIS
# script only when it has a licence file, and makensis takes the text from
# the file the page names, which must be the project's LICENSE.
nsi="$win/_CPack_Packages/win64/NSIS/project.nsi"
licence_page=$(sed -n 's/^[[:space:]]*!insertmacro MUI_PAGE_LICENSE "\(.*\)"[[:space:]]*$/\1/p' "$nsi" 2>/dev/null || true)
if [ -z "$licence_page" ] || ! cmp -s "$licence_page" "$root/LICENSE"; then
  echo "the setup program has no licence page with LICENSE (page: '${licence_page}')" >&2
  exit 1
fi
echo "setup program: licence page with LICENSE; zip: settool.exe, README.md, LICENSE.txt" >&2

# A screen that holds the window at 144 dpi (the DPI check).
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$root/tests/wine/wine-tests.sh" "$win/bin" "$lin/bin" "$setup"
