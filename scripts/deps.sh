#!/usr/bin/env bash
# Installs the Debian packages a job needs, when missing.
#   scripts/deps.sh main   what building and running the tool needs
#   scripts/deps.sh test   that, and what the tests, the Windows build under
#                          Wine, the fuzzers and the benchmarks need (default)
set -euo pipefail

# The Release build of the library and the tool, and the main job's picture.
main_packages=(
  g++ cmake make pkg-config binutils
  libcurl4-openssl-dev libssl-dev openssl libjpeg62-turbo-dev libpng-dev libdeflate-dev libwebp-dev
  libavif-dev
  libcli11-dev libcairo2-dev libboost-dev
  libsqlite3-dev libgdal-dev zlib1g-dev xplanet-images libjs-leaflet
)

# The test command: format check, test frameworks, peers and clients the
# tests talk to, the 32-bit Windows build and Wine, the fuzzers.
test_packages=(
  clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gdal-bin python3-gdal
  curl python3 python3-pil python3-pytest python3-numpy python3-shapely
  python3-pip python3-setuptools python3-wheel python3-venv python3-build
  g++-mingw-w64-i686 wine wine32
  chromium nginx-light wrk nodejs python3-prometheus-client parallel
  python3-owslib python3-qgis qgis-providers mapproxy python3-gunicorn
)
# The geometry oracle test runs the web's tile tools (npm packages) with node;
# a node installed another way brings its own npm.
if ! command -v node > /dev/null || ! command -v npm > /dev/null; then packages+=(nodejs npm); fi

case "${1:-test}" in
  main) packages=("${main_packages[@]}") ;;
  test) packages=("${main_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/deps.sh [main|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm comes with some builds of nodejs and is a package of its own in Debian's.
if [ "${1:-test}" = test ] && ! command -v npm > /dev/null; then missing+=(npm); fi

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
