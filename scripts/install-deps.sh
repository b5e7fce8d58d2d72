#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils
  qt6-base-dev libgl-dev qt6-translations-l10n libxcb1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libftdi1-dev umockdev libumockdev-dev
  nlohmann-json3-dev libcli11-dev libssl-dev libsystemd-dev libsqlite3-dev
  xvfb xauth fonts-dejavu-core
  dbus-daemon at-spi2-core python3-pyatspi xdotool
  dpkg-dev file lintian desktop-file-utils appstream
  clang-format clang-tidy
  clang-14 libclang-rt-14-dev
  bash-completion zsh fish
  systemd prometheus-node-exporter prometheus python3-prometheus-client curl systemd-journal-remote
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
