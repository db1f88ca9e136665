#!/usr/bin/env bash
# Runs a Windows program under Wine for the cross build's tests:
#   wine-run.sh PREFIX PROGRAM ARGS...
# PREFIX is the build's own Wine prefix (made on first use); no Wine debug
# output; every run has a time limit.
set -euo pipefail
export WINEPREFIX="$1" WINEDEBUG=-all
shift
exec timeout --kill-after=10 "${QUILT_WINE_TIMEOUT:-300}" wine "$@"
