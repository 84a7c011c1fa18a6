#!/usr/bin/env bash
# Installs the Debian packages that the builds and the tests need, only those
# that are missing, quietly. Does nothing when all are there.
#
#   install-prerequisites.sh [--build-only]
#
# --build-only: only what the release build needs (cmake, g++, make).
# Runs apt-get directly as root (a container, CI) and through sudo
# otherwise, and only when something is missing.
set -euo pipefail

build=(cmake g++ make)
packages=("${build[@]}" git libgtest-dev python3 dpkg-dev
  g++-mingw-w64-x86-64 wine wine64 googletest
  clang clang-format libclang-rt-14-dev strace util-linux tmux
  lintian groff-base bash-completion python3-distributed)
case ${1-} in
  --build-only) packages=("${build[@]}") ;;
  "") ;;
  *)
    echo "usage: install-prerequisites.sh [--build-only]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
((${#missing[@]})) || exit 0

echo "installing: ${missing[*]}"
as_root=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "install-prerequisites.sh: run it as root, or install sudo, to install these" >&2
    exit 1
  fi
  as_root=(sudo)
fi
# sudo passes no environment on, so the variable goes in through env.
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
