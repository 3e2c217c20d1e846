#!/usr/bin/env bash
# Builds the image libraries that nerix-render.exe and the client DLL link,
# for 32-bit Windows (i686-w64-mingw32, the default) or 64-bit Windows
# (x86_64-w64-mingw32) with mingw-w64, from Debian 12's own sources: zlib,
# libpng, libjpeg-turbo and libtiff, all static. Debian ships none of them for
# mingw.
#
#   scripts/build-mingw-libs.sh [--host TRIPLE] OUTPUT_DIR [SHARED_SOURCES_DIR...]
#
# Leaves OUTPUT_DIR/include and OUTPUT_DIR/lib (libz.a, libpng16.a, libjpeg.a,
# libtiff.a) with CMake's and pkg-config's files, so that find_package(PNG),
# find_package(JPEG) and find_package(TIFF) find them when OUTPUT_DIR is on the
# find root path. Sources are fetched once into OUTPUT_DIR/sources and kept;
# a source package already unpacked in a SHARED_SOURCES_DIR (an interpreter
# DLL's cache, scripts/build-gsdll.sh, of either architecture) is taken from
# there instead. The
# libraries are built again only when this script, the cross compiler or a
# source version changed (OUTPUT_DIR/mingw-libs.inputs records them).
# NERIX_MINGW_LIBS_JOBS sets the parallel build (default: the number of cores).
#
# Traps of these sources on this target, and what is done about them:
# - libtiff's Windows default is its Win32 I/O layer, where TIFFFdOpen takes a
#   HANDLE instead of a C runtime descriptor; the Unix layer is chosen, so the
#   same call means the same thing on both platforms.
# - libtiff finds every codec library it can; only zlib (Deflate, which the
#   TIFF writer uses) is given, and its built-in codecs stay, so nothing of the
#   build machine's leaks in and the build stays small.
# - x87 arithmetic rounds differently from x86-64 Linux; the libraries get the
#   interpreter DLL's -msse2 -mfpmath=sse, so that any floating-point step (a
#   JPEG colour conversion) computes what Linux computes.
set -euo pipefail

fail() { echo "build-mingw-libs: $*" >&2; exit 1; }

cross=i686-w64-mingw32
if [ "${1:-}" = --host ]; then
  cross=${2:-}
  shift 2 || true
fi
case $cross in
  i686-w64-mingw32) processor=i686 ;;
  x86_64-w64-mingw32) processor=x86_64 ;;
  *) fail "--host takes i686-w64-mingw32 or x86_64-w64-mingw32, not '$cross'" ;;
esac
[ $# -ge 1 ] || fail "usage: $0 [--host TRIPLE] OUTPUT_DIR [SHARED_SOURCES_DIR...]"
mkdir -p "$1"
output=$(cd "$1" && pwd)
shift
shared_dirs=("$@")
jobs=${NERIX_MINGW_LIBS_JOBS:-$(nproc)}
source_packages=(zlib libpng1.6 libjpeg-turbo tiff)

command -v $cross-gcc >/dev/null || fail "$cross-gcc is missing (scripts/setup.sh installs it)"
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (dpkg-dev; scripts/setup.sh installs it)"

sources=$output/sources
# shellcheck source=lib/deb-src.sh
. "$(dirname "$0")/lib/deb-src.sh"
# The first shared cache that holds a package unpacked, and its version there
# (from its versions list): "FOLDER VERSION".
shared_source() {
  local shared
  for shared in "${shared_dirs[@]}"; do
    [ -f "$shared/versions" ] && [ -e "$shared/$1" ] || continue
    sed -n "s|^$1 |$shared |p" "$shared/versions" | grep . && return 0
  done
  return 1
}

# The newest version whose files the mirror serves: the security archive's
# index may list a source version before its files can be fetched.
fetch_source() {
  local package=$1 version
  for version in $(apt-cache showsrc --only-source "$package" | sed -n 's/^Version: //p' |
                   sort -u | sort -r -V); do
    if (cd "$sources/download" && apt-get source -q --download-only "$package=$version" >/dev/null 2>&1); then
      echo "$version"
      return 0
    fi
  done
  fail "no version of the source package $package could be fetched"
}

# Makes $sources/PACKAGE name an unpacked tree, and records its version.
provide_source() {
  local package=$1 version dsc name upstream found
  if found=$(shared_source "$package"); then
    version=${found#* }
    ln -sfn "$(readlink -f "${found%% *}/$package")" "$sources/$package"
  elif [ -e "$sources/$package" ] && version=$(sed -n "s/^$package //p" "$sources/versions.kept" 2>/dev/null | grep .); then
    :
  else
    ensure_deb_src "$package"
    version=$(fetch_source "$package")
    dsc=$(ls "$sources/download/${package}_${version#*:}.dsc")
    (cd "$sources" && dpkg-source -q -x "$dsc" >>"$sources/unpack.log" 2>&1) ||
      fail "dpkg-source -x $dsc failed, see $sources/unpack.log"
    name=$(sed -n 's/^Source: //p' "$dsc")
    upstream=$(sed 's/^[0-9]*://; s/-[^-]*$//' <<<"$version")
    ln -sfn "$sources/$name-$upstream" "$sources/$package"
  fi
  echo "$package $version"
}

mkdir -p "$sources/download"
for package in "${source_packages[@]}"; do provide_source "$package"; done >"$sources/versions.new"
mv "$sources/versions.new" "$sources/versions.kept"
echo "build-mingw-libs: sources: $(tr '\n' ' ' <"$sources/versions.kept")"

inputs=$( (cat "$0" "$(dirname "$0")/lib/deb-src.sh" | sha256sum; $cross-gcc --version | sed -n 1p; cat "$sources/versions.kept") | sha256sum | cut -c1-64)
if [ -f "$output/lib/libtiff.a" ] && [ -d "$output/licenses" ] && [ "$(cat "$output/mingw-libs.inputs" 2>/dev/null)" = "$inputs" ]; then
  echo "build-mingw-libs: $output is up to date"
  exit 0
fi
started=$(date +%s)
rm -rf "$output/include" "$output/lib" "$output/share" "$output/bin" "$output/licenses" "$output/mingw-libs.inputs"

work=$output/work
rm -rf "$work"
mkdir -p "$work"
cat >"$work/mingw.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $cross-gcc)
set(CMAKE_CXX_COMPILER $cross-g++)
set(CMAKE_RC_COMPILER $cross-windres)
set(CMAKE_FIND_ROOT_PATH $output /usr/$cross)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cflags="-O2 -msse2 -mfpmath=sse"

# build NAME SOURCE_DIR CMAKE_OPTIONS...: configures, builds and installs one
# library into $output, its log in $work/NAME.log.
build() {
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$work/$name-build" -DCMAKE_TOOLCHAIN_FILE="$work/mingw.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_INSTALL_PREFIX="$output" -DBUILD_SHARED_LIBS=OFF "$@" \
    >"$work/$name.log" 2>&1 || fail "$name configure failed, see $work/$name.log"
  { cmake --build "$work/$name-build" -j"$jobs" && cmake --install "$work/$name-build"; } >>"$work/$name.log" 2>&1 ||
    fail "$name build failed, see $work/$name.log"
}

# zlib's CMake build always makes the DLL too, and Debian's source leaves out
# its mingw makefile: the archive is compiled from its fifteen files here.
mkdir -p "$work/zlib" "$output/include" "$output/lib"
(cd "$work/zlib" &&
 for file in "$sources"/zlib/*.c; do $cross-gcc $cflags -DNO_VIZ -c "$file" -o "$(basename "$file" .c).o" || exit 1; done &&
 $cross-ar rcs "$output/lib/libz.a" ./*.o &&
 cp "$sources/zlib/zlib.h" "$sources/zlib/zconf.h" "$output/include/") >"$work/zlib.log" 2>&1 ||
  fail "zlib build failed, see $work/zlib.log"

build libpng "$sources/libpng1.6" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_ROOT="$output" -DZLIB_LIBRARY="$output/lib/libz.a" -DZLIB_INCLUDE_DIR="$output/include"
build jpeg "$sources/libjpeg-turbo" -DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF
build tiff "$sources/tiff" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
  -Dwin32-io=OFF -Dzlib=ON -Djpeg=OFF -Dold-jpeg=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF \
  -Dlibdeflate=OFF -Dpixarlog=OFF -Dsphinx=OFF -DZLIB_LIBRARY="$output/lib/libz.a" -DZLIB_INCLUDE_DIR="$output/include"

for library in libz.a libpng16.a libjpeg.a libtiff.a; do
  [ -f "$output/lib/$library" ] || fail "$library is missing in $output/lib after the build"
done
# Their licences, for the installer: each library's own and Debian's
# copyright file of its source package, which names every holder.
for component in zlib:zlib:LICENSE libpng:libpng1.6:LICENSE libjpeg-turbo:libjpeg-turbo:LICENSE.md,README.ijg \
                 libtiff:tiff:LICENSE.md; do
  IFS=: read -r folder package files <<<"$component"
  mkdir -p "$output/licenses/$folder"
  for file in ${files//,/ } debian/copyright; do
    [ -f "$sources/$package/$file" ] || fail "the source of $package has no $file"
    cp "$sources/$package/$file" "$output/licenses/$folder/"
  done
done
rm -rf "$work" "$output/bin" "$output/share/man" "$output/share/doc"
echo "$inputs" >"$output/mingw-libs.inputs"
echo "build-mingw-libs: built $output in $(($(date +%s) - started)) s with -j$jobs"
