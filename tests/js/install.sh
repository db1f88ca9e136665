#!/usr/bin/env bash
# Installs the JavaScript the tests run (tests/js/package.json, pinned by its
# lock file) from the npm registry into DIR/node_modules, once per lock file.
#   tests/js/install.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir"
if [ -f "$dir/package-lock.json" ] && cmp -s "$here/package-lock.json" "$dir/package-lock.json" &&
  [ -d "$dir/node_modules" ]; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
