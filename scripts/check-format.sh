#!/bin/sh
# Fails when a tracked C++ file differs from what clang-format makes of it.
# The files are rewritten in place, so the diff shows what to commit. Run it
# on a tree without unstaged C++ changes, or they count as findings.
set -eu
cd "$(dirname "$0")/.."
if ! git diff --quiet -- '*.cpp' '*.h'; then
  echo "check-format: stage or commit your C++ changes first" >&2
  exit 2
fi
git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format -i
git diff --exit-code -- '*.cpp' '*.h'
