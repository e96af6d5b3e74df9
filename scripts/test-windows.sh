#!/usr/bin/env bash
# The Windows build: installs the cross compiler and Wine when missing,
# cross-builds settool.exe and companion-sim.exe in build-win, builds the
# Linux receiver-sim in build-win-linux, makes the setup program and the zip
# (cpack: NSIS and ZIP), and runs the Wine tests under a virtual display.
# Closes with "wine: N passed, M failed".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
win="${WIN_BUILD_DIR:-$root/build-win}"
lin="${WIN_LINUX_BUILD_DIR:-$root/build-win-linux}"
bash "$root/scripts/setup.sh" g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth nsis

# The tests drive the program through its test hooks (state file, control
# file, dialog record), so this build, and the setup program made from it,
# has them; setup programs to hand out come from a build without them.
cmake -S "$root" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSETTOOL_WITH_QT=OFF -DSETTOOL_WITH_WIN32=ON -DSETTOOL_BUILD_TESTS=OFF \
  -DSETTOOL_TEST_HOOKS=ON >/dev/null
cmake --build "$win" --target settool companion-sim -j2
cmake -S "$root" -B "$lin" -DCMAKE_BUILD_TYPE=Release -DSETTOOL_BUILD_TESTS=OFF >/dev/null
cmake --build "$lin" --target receiver-sim -j2

# No DLL beyond Windows' own.
if x86_64-w64-mingw32-objdump -p "$win/bin/settool.exe" | grep 'DLL Name' | grep -viE 'kernel32|user32|gdi32|advapi32|shell32|comctl32|msvcrt'; then
  echo "settool.exe needs a DLL that Windows does not bring" >&2
  exit 1
fi

# The installers, from the program just built.
rm -f "$win"/settool-*-win64.exe "$win"/settool-*-win64.zip
(cd "$win" && cpack >"$win/cpack.log" 2>&1) || { cat "$win/cpack.log" >&2; exit 1; }
setup=$(ls "$win"/settool-*-win64.exe)
zip=$(ls "$win"/settool-*-win64.zip)
for f in settool.exe README.md; do
  cmake -E tar tf "$zip" | grep -qx "settool-[^/]*-win64/$f" || { echo "$zip holds no $f" >&2; exit 1; }
done

xvfb-run -a bash "$root/tests/wine/wine-tests.sh" "$win/bin" "$lin/bin" "$setup"
