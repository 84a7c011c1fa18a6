#!/bin/sh
# Fails when a C++ file of the working tree, tracked or new, differs from
# what clang-format makes of it, and names the places. It rewrites nothing,
# so it checks the tree as it is, committed or not; `clang-format -i FILE`
# applies the format.
set -eu
cd "$(dirname "$0")/.."
# Tracked files deleted from the working tree have nothing to check.
if ! git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' |
  xargs -0 -r sh -c 'for file; do [ ! -f "$file" ] || printf "%s\0" "$file"; done' sh |
  xargs -0 -r clang-format --dry-run --Werror; then
  echo "check-format: the places above differ from .clang-format" >&2
  exit 1
fi
