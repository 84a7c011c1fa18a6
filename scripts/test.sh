#!/usr/bin/env bash
# Installs missing prerequisites, builds linesort for Linux and for Windows
# and runs every test suite: the Windows build's under Wine (long paths, the
# executable's version resource and manifest, the zip), the Linux build's
# with its packages (lintian on the .deb), manual page and bash completion
# and the cluster program's tests on local and TCP Dask clusters,
# then the whole suite again with sanitizers, the fuzzers for a bounded time
# and the formatting check. Exits non-zero when any of them fails.
#
# Prints one line per step, ctest's summary on it for the test suites, and
# below the fuzzers' step one more line per fuzzer; a step's whole output
# goes to build/logs/<step>.log and is shown when the step fails. Every step
# runs, also after a failure.
set -uo pipefail
cd "$(dirname "$0")/.."

logs=build/logs
mkdir -p "$logs"
failed=()

# step NAME DESCRIPTION COMMAND...
step() {
  local name=$1 description=$2
  shift 2
  local log=$logs/$name.log started=$SECONDS
  "$@" >"$log" 2>&1
  local status=$?
  local took=$((SECONDS - started))
  # ctest's closing line tells how many tests ran; CI looks for it.
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if ((status == 0)); then
    echo "ok     $description (${took} s)${summary:+: $summary}"
    grep '^fuzz ' "$log" | sed 's/^/       /' || true
  else
    echo "FAILED $description (${took} s)${summary:+: $summary}"
    echo "------ $log"
    cat "$log"
    echo "------ end of $log"
    failed+=("$name")
  fi
}

step prerequisites "prerequisites" bash scripts/install-prerequisites.sh
step linux "Linux build: unit, end-to-end, documentation and package tests" \
  cmake --workflow --preset default
step windows "Windows build under Wine: unit, end-to-end, resource and package tests" \
  cmake --workflow --preset windows
step sanitize "Linux build with address and undefined-behaviour sanitizers: every test" \
  cmake --workflow --preset sanitize
step fuzz "fuzzers, each for a bounded time" bash scripts/fuzz.sh
step format "formatting" bash scripts/check-format.sh

if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all steps passed"
