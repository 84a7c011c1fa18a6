#!/bin/sh
# Fails when a tracked C++ file differs from what clang-format makes of it.
# The files are rewritten in place, so the diff shows what to commit.
set -eu
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format -i
git diff --exit-code -- '*.cpp' '*.h'
