#!/usr/bin/env bash
# Installs the Debian 12 packages the board needs to build, run and test.
# Idempotent: when every package is already installed it returns at once.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev libgl-dev libx11-dev
  libsdl2-dev libmpg123-dev libpulse-dev libpipewire-0.3-dev libdbus-1-dev googletest libgtest-dev
  # demo sounds and test fixtures
  sox libsox-fmt-mp3 lame
  # Qt's Wayland platform (the package recommends it): the board native on a Wayland desktop
  qt6-wayland
  # fonts for the captions
  fonts-arphic-uming fonts-noto-cjk
  # tests: a private sound server, an X server, a loopback web server
  pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse wireplumber dbus
  xvfb xauth xdotool x11-utils imagemagick python3
  # tests: XTest for the tests' own clicks and keys, gdbus for their bus calls
  libxtst6 libglib2.0-bin
  # tests: the desktop's GlobalShortcuts portal (the real frontend) and its fake backend
  xdg-desktop-portal python3-dbus python3-gi
  # the Debian package: dpkg-shlibdeps (and file) for its dependencies, and its checks
  dpkg-dev file lintian appstream desktop-file-utils
  # the checks on our shell scripts and Python
  shellcheck python3-pyflakes
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
