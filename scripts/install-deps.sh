#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git python3 jq clang-format
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev libre2-dev libidn2-dev
  libhowardhinnant-date-dev tzdata libsqlitecpp-dev libsqlite3-dev libzip-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  chromium
  ripgrep
  libpng-dev libvips-dev
  ffmpeg
  nodejs
)

# The sanitizer build's fuzz targets link libFuzzer's runtime.
if [ "${1:-}" = "--sanitize" ]; then
  packages+=(libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
