#!/usr/bin/env bash
# Builds linesort and runs every test suite. Exits non-zero when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Linux build: unit and end-to-end tests"
cmake --workflow --preset default
