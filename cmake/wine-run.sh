#!/bin/sh
# Usage: wine-run.sh PREFIX PROGRAM.exe [ARGUMENT...]
# Runs a Windows program under Wine in the throw-away prefix PREFIX (made on
# first use), with Wine's own diagnostics off so that standard error holds
# only what the program wrote.
set -e
prefix=$1
shift
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;; # Wine takes only an absolute prefix
esac
export WINEPREFIX="$prefix" WINEDEBUG=-all
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  # Tests may start in parallel; only one of them sets the prefix up.
  flock "$prefix.lock" sh -c \
    '[ -f "$WINEPREFIX/system.reg" ] || { wineboot --init && wineserver --wait; } >/dev/null 2>&1'
fi
exec wine "$@"
