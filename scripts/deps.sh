#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need, when missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config binutils clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libjpeg62-turbo-dev libpng-dev
  libcli11-dev libcairo2-dev libboost-dev
  libsqlite3-dev gdal-bin libgdal-dev python3-gdal xplanet-images
  curl python3 python3-pil python3-pytest python3-numpy
  g++-mingw-w64-i686 wine wine32
  libjs-leaflet chromium nginx-light wrk
)
# The geometry oracle test runs the web's tile tools (npm packages) with node;
# a node installed another way brings its own npm.
if ! command -v node > /dev/null || ! command -v npm > /dev/null; then packages+=(nodejs npm); fi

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
  # wine32 (Wine for 32-bit programs) comes from the i386 architecture.
  if [[ " ${missing[*]} " == *" wine32 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
  fi
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
