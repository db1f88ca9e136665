#!/usr/bin/env bash
# Runs a Windows program under Wine for the cross build's tests: the Wine
# prefix lives in the build folder (WINEPREFIX, made by scripts/test.sh),
# no Wine debug output, and a time limit on every run.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the cross build's Wine prefix}"
export WINEPREFIX WINEDEBUG=-all
exec timeout --kill-after=10 "${QUILT_WINE_TIMEOUT:-300}" wine "$@"
