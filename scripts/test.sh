#!/usr/bin/env bash
# Builds linesort for Linux and for Windows and runs every test suite: the
# Windows build's under Wine. Exits non-zero when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Linux build: unit and end-to-end tests"
cmake --workflow --preset default

echo "== Windows build under Wine: unit and end-to-end tests"
cmake --workflow --preset windows
