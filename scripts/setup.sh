#!/usr/bin/env bash
# Installs what is missing (Debian 12), then configures and builds build/.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld clang-format
  nlohmann-json3-dev libpcre2-dev libfmt-dev libsqlitecpp-dev libsqlite3-dev
  libcurl4-openssl-dev libssl-dev libzip-dev libpugixml-dev libicu-dev uuid-dev
  qt6-base-dev qt6-svg-dev qt6-webengine-dev qt6-webchannel-dev qt6-multimedia-dev
  qt6-image-formats-plugins qt6-translations-l10n qtkeychain-qt6-dev libgl-dev fonts-noto-cjk
  fonts-noto-color-emoji
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth openbox openssl zip unzip strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD_DIR" -j"$(nproc)"
