#!/usr/bin/env bash
# Installs missing prerequisites, builds linesort for Linux and for Windows
# and runs every test suite: the Windows build's under Wine (long paths, the
# executable's version resource and manifest, the zip), the Linux build's
# with its packages (lintian on the .deb), manual page and bash completion
# and the cluster program's tests on local and TCP Dask clusters,
# then the whole suite again with sanitizers, the fuzzers for a bounded time
# and the formatting check. Exits non-zero when any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-prerequisites.sh

echo "== Linux build: unit, end-to-end, documentation and package tests"
cmake --workflow --preset default

echo "== Windows build under Wine: unit, end-to-end, resource and package tests"
cmake --workflow --preset windows

echo "== Linux build with address and undefined-behaviour sanitizers: every test"
cmake --workflow --preset sanitize

echo "== Fuzzers, each for a bounded time"
bash scripts/fuzz.sh

echo "== Formatting"
bash scripts/check-format.sh
