#!/usr/bin/env bash
# Installs what building and testing Nerix needs on Debian 12, when it is missing.
# As root it runs apt-get itself; otherwise it prints the exact command and stops.
set -euo pipefail

packages=(
  build-essential cmake
  clang libclang-rt-14-dev
  libgs-dev libgs10 ghostscript
  g++-mingw-w64-i686 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  libgtest-dev
  dpkg-dev debhelper dh-python lintian bash-completion libjpeg-dev
  libpng-dev libjpeg62-turbo-dev libtiff-dev libpaper-dev libncurses-dev
  libdeflate-dev libisal-dev
  tmux xvfb imagemagick groff man-db
  pkg-config python3 python3-distributed python3-numpy
  poppler-utils
  wine wine32:i386 wine64
  nsis
)

# bench/render/compare.py also needs (scripts/setup.sh --bench): the valgrind
# manual it renders, mutool and PyMuPDF to compare with, matplotlib for its chart.
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(valgrind mupdf-tools python3-matplotlib python3-fitz)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

needs_i386=0
for package in "${missing[@]}"; do [[ "$package" == *:i386 ]] && needs_i386=1; done

if [[ $(id -u) -ne 0 ]]; then
  echo "Nerix needs these packages:" >&2
  [[ $needs_i386 -eq 1 ]] && echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
if [[ $needs_i386 -eq 1 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
