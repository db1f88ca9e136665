#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need, when missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config binutils clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libjpeg62-turbo-dev libpng-dev
  libcpp-httplib-dev libcli11-dev libcairo2-dev
  libsqlite3-dev gdal-bin
  curl python3 python3-pil python3-pytest python3-numpy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
