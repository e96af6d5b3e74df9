#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# run script need, plus any named on the command line (a test stage's own).
# Skips apt entirely when everything is already there.
set -euo pipefail

PACKAGES=("$@"
  # build
  build-essential cmake pkg-config qt6-base-dev libgl-dev libxcb1-dev libfontconfig-dev libudev-dev libgtest-dev
  # a virtual display, screenshots, fonts close to the original design's
  xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core fonts-liberation
  # the window under a dark and a high-contrast theme, and its accessibility
  # tree over AT-SPI, checked by hand (scripts/screenshots-desk.sh)
  qt6ct adwaita-qt6 at-spi2-core python3-pyatspi
  # a headless Wayland desktop with XWayland and Qt's Wayland plugin, as a
  # Plasma user has them
  weston xwayland qt6-wayland
  # sanitizer and fuzzing builds
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -o DPkg::Lock::Timeout=600
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
