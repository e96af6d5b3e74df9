#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the main suite, then
# each further stage (sanitizers, package, Windows build) that is present.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
# The tests drive settool-probe, the program with the tests' probe; the
# package stage checks that the settool it installs knows nothing of it.
bash "$root/scripts/build.sh"
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure -j2 --timeout 600)
for stage in sanitizers package windows; do
  if [ -f "$root/scripts/test-$stage.sh" ]; then
    echo "== test stage: $stage" >&2
    bash "$root/scripts/test-$stage.sh"
  fi
done
