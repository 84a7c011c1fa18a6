#!/usr/bin/env bash
# Installs the Debian packages that the builds and the tests need, only those
# that are missing, quietly. Does nothing when all are there.
set -euo pipefail

packages=(cmake g++ make libgtest-dev python3 dpkg-dev
  g++-mingw-w64-x86-64 wine wine64 googletest
  clang clang-format libclang-rt-14-dev strace util-linux tmux
  lintian groff-base bash-completion python3-distributed)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
((${#missing[@]})) || exit 0

echo "installing: ${missing[*]}"
sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
