#!/bin/sh
# Usage: wine-run.sh PREFIX PROGRAM.exe [ARGUMENT...]
# Runs a Windows program under Wine in the prefix PREFIX (made on first
# use, reused afterwards), with Wine's own diagnostics off so that standard
# error holds only what the program wrote.
set -e
prefix=$1
shift
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;; # Wine takes only an absolute prefix
esac
export WINEPREFIX="$prefix" WINEDEBUG=-all
# Wine turns Windows' UTF-16 names into Unix ones through the locale's
# character set: under the POSIX locale of a bare container or a cron job
# most characters have none, and such a name cannot be made at all.
case $(locale charmap 2>/dev/null) in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# Wine writes system.reg early while it sets a prefix up, so readiness is
# marked by a file of our own, written only once the setup has finished.
if [ ! -f "$prefix/.linesort-ready" ]; then
  mkdir -p "$prefix"
  # Tests may start in parallel; only one of them sets the prefix up, and
  # the others wait for it.
  flock "$prefix.lock" sh -c \
    '[ -f "$WINEPREFIX/.linesort-ready" ] || { { wineboot --init && wineserver --wait; } >/dev/null 2>&1 && touch "$WINEPREFIX/.linesort-ready"; }'
fi
# Wine's server and the services it starts with the first program outlive
# that program by a few seconds, holding its standard streams open: a
# caller that reads them to their end would wait that long for every run.
# Started here with the streams closed, they stay out of the program's.
wineserver -p5 </dev/null >/dev/null 2>&1 || true
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
exec wine "$@"
