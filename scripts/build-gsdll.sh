#!/usr/bin/env bash
# Builds Ghostscript's interpreter library for Windows from Debian 12's own
# Ghostscript source, with mingw-w64: gsdll32.dll for 32-bit Windows
# (i686-w64-mingw32, the default) or gsdll64.dll for 64-bit Windows
# (x86_64-w64-mingw32), the names of the published library. The Wine tests
# run nerix.exe against it.
#
#   scripts/build-gsdll.sh [--host TRIPLE] OUTPUT_DIR [SHARED_SOURCES_DIR]
#
# Leaves OUTPUT_DIR/gsdll32.dll (or gsdll64.dll), its version list and the
# licence files of everything linked into it (OUTPUT_DIR/licenses). The
# sources are fetched once into OUTPUT_DIR/sources and kept; when
# SHARED_SOURCES_DIR (another architecture's OUTPUT_DIR/sources) holds
# fetched sources, they are used instead, so that both architectures build
# the same versions and fetch them once. The DLL is built again only when
# this script (with scripts/lib/deb-src.sh) or the cross compiler changed
# (OUTPUT_DIR/gsdllNN.inputs records both). NERIX_GSDLL_JOBS sets the parallel make (default: the number
# of cores).
#
# The 32-bit DLL is built to be called the way the published Windows library
# is: gsapi_* are __stdcall under their plain names, the text and poll
# callbacks are called __stdcall, the display callbacks cdecl. (The poll
# callback is only ever called by builds with CHECK_INTERRUPTS and
# gp_mspol.c, which this one leaves out: the server never sets one.) x86-64
# has one calling convention, which the same flags leave alone.
set -euo pipefail

fail() { echo "build-gsdll: $*" >&2; exit 1; }

cross=i686-w64-mingw32
if [ "${1:-}" = --host ]; then
  cross=${2:-}
  shift 2 || true
fi
case $cross in
  i686-w64-mingw32) dll=gsdll32.dll processor=i686 ;;
  x86_64-w64-mingw32) dll=gsdll64.dll processor=x86_64 ;;
  *) fail "--host takes i686-w64-mingw32 or x86_64-w64-mingw32, not '$cross'" ;;
esac
[ $# -ge 1 ] && [ $# -le 2 ] || fail "usage: $0 [--host TRIPLE] OUTPUT_DIR [SHARED_SOURCES_DIR]"
mkdir -p "$1"
output=$(cd "$1" && pwd)
shared=${2:-}
jobs=${NERIX_GSDLL_JOBS:-$(nproc)}
stem=${dll%.dll}

command -v $cross-gcc >/dev/null || fail "$cross-gcc is missing (scripts/setup.sh installs it)"
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (dpkg-dev; scripts/setup.sh installs it)"

inputs=$( (cat "$0" "$(dirname "$0")/lib/deb-src.sh" | sha256sum; $cross-gcc --version | sed -n 1p) | sha256sum | cut -c1-64)
if [ -f "$output/$dll" ] && [ "$(cat "$output/$stem.inputs" 2>/dev/null)" = "$inputs" ]; then
  touch "$output/$dll"  # newer than this script, for make
  echo "build-gsdll: $output/$dll is up to date"
  exit 0
fi
started=$(date +%s)

# --- Sources ---------------------------------------------------------------
# Debian's Ghostscript source leaves out the third-party libraries it links
# against; their Debian sources stand in for them. Debian has no source of the
# IJG libjpeg that Ghostscript bundles, so libjpeg-turbo (what Debian's gs links
# against) is built on its own.
source_packages=(ghostscript zlib libpng1.6 lcms2 freetype jbig2dec openjpeg2 libjpeg-turbo)
sources=$output/sources

# shellcheck source=lib/deb-src.sh
. "$(dirname "$0")/lib/deb-src.sh"

# The newest version whose files the mirror serves: the security archive's
# index may list a source version before its files can be fetched.
fetch_source() {
  local package=$1 version
  for version in $(apt-cache showsrc --only-source "$package" | sed -n 's/^Version: //p' |
                   sort -u | sort -r -V); do
    if (cd "$sources/download" && apt-get source -q --download-only "$package=$version" >/dev/null 2>&1); then
      echo "$package $version"
      return 0
    fi
  done
  fail "no version of the source package $package could be fetched"
}

unpacked_dir() {  # the folder dpkg-source made from a .dsc (name-upstreamversion)
  local dsc=$1 name version
  name=$(sed -n 's/^Source: //p' "$dsc")
  version=$(sed -n 's/^Version: //p' "$dsc" | sed 's/^[0-9]*://; s/-[^-]*$//')
  echo "$sources/$name-$version"
}

# Another architecture's fetched sources, linked rather than fetched again.
if [ ! -f "$sources/versions" ] && [ -n "$shared" ] && [ -f "$shared/versions" ]; then
  rm -rf "$sources"
  ln -s "$(cd "$shared" && pwd)" "$sources"
fi
if [ ! -f "$sources/versions" ]; then
  ensure_deb_src ghostscript
  rm -rf "$sources"
  mkdir -p "$sources/download"
  for package in "${source_packages[@]}"; do fetch_source "$package"; done >"$sources/versions.new"
  for dsc in "$sources"/download/*.dsc; do
    (cd "$sources" && dpkg-source -q -x "$dsc" >>"$sources/unpack.log" 2>&1) ||
      fail "dpkg-source -x $dsc failed, see $sources/unpack.log"
    name=$(sed -n 's/^Source: //p' "$dsc")
    ln -sfn "$(unpacked_dir "$dsc")" "$sources/$name"
  done
  mv "$sources/versions.new" "$sources/versions"
fi
echo "build-gsdll: sources: $(tr '\n' ' ' <"$sources/versions")"

# --- libjpeg-turbo, static, for the target ---------------------------------
work=$output/work
rm -rf "$work"
mkdir -p "$work"
jpeg=$work/jpeg
cat >"$work/mingw.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $cross-gcc)
set(CMAKE_RC_COMPILER $cross-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$cross)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
EOF
# Same floating-point code generation as the interpreter (see below).
cmake -S "$sources/libjpeg-turbo" -B "$work/jpeg-build" -DCMAKE_TOOLCHAIN_FILE="$work/mingw.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="-msse2 -mfpmath=sse" -DCMAKE_INSTALL_PREFIX="$jpeg" \
  -DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF >"$work/jpeg.log" 2>&1 ||
  fail "libjpeg-turbo configure failed, see $work/jpeg.log"
cmake --build "$work/jpeg-build" -j"$jobs" >>"$work/jpeg.log" 2>&1 && cmake --install "$work/jpeg-build" >>"$work/jpeg.log" 2>&1 ||
  fail "libjpeg-turbo build failed, see $work/jpeg.log"

# --- The interpreter tree ----------------------------------------------------
gs=$work/ghostscript
cp -a "$sources/ghostscript/." "$gs"
for library in zlib:zlib libpng:libpng1.6 lcms2:lcms2 freetype:freetype jbig2dec:jbig2dec openjpeg:openjpeg2; do
  rm -rf "${gs:?}/${library%%:*}"
  cp -a "$sources/${library#*:}/." "$gs/${library%%:*}"
done

# Traps of this source with this compiler, worked around in the copy:
# - Debian's cross-compiling fix (debian/patches/0001) patches only
#   configure.ac; the shipped configure still passes --disable-fapi to the
#   recursive configure of the build-machine tools, which rejects it, and still
#   asks that recursive configure, which builds no PDF interpreter, for a JBIG2
#   decoder. Both hunks are applied to configure as well.
sed -i -e 's/ --disable-fapi / /' \
  -e 's/^if test x"$with_pdf" != x"no" ; then$/if test x"$with_pdf" != x"no" -a x"$enable_auxtools_only" != x"yes" ; then/' \
  "$gs/configure"
# - openjpeg 2.5 is configured by its own CMake, which writes these two headers;
#   Ghostscript compiles the sources itself and needs them written by hand
#   (only what they must say: Ghostscript supplies openjpeg's memory and file
#   functions). 2.5 also moved the HT decoder into ht_dec.c, which
#   Ghostscript 10.0 does not list.
openjp2=$gs/openjpeg/src/lib/openjp2
cat >"$openjp2/opj_config.h" <<'EOF'
#include <stdint.h>
#define OPJ_HAVE_STDINT_H 1
#define OPJ_VERSION_MAJOR 2
#define OPJ_VERSION_MINOR 5
#define OPJ_VERSION_BUILD 0
EOF
cat >"$openjp2/opj_config_private.h" <<'EOF'
#define OPJ_HAVE_INTTYPES_H 1
#define OPJ_PACKAGE_VERSION "2.5.0"
EOF
grep -q 'ht_dec' "$gs/base/openjpeg.mak" || {
  sed -i 's|^\(\t\$(OPEN_JPEG_OBJ)\$(OPEN_JPEG_PREFIX)bio.\$(OBJ)\)|\1 $(OPEN_JPEG_OBJ)$(OPEN_JPEG_PREFIX)ht_dec.$(OBJ)|' "$gs/base/openjpeg.mak"
  printf '\n$(OPEN_JPEG_OBJ)$(OPEN_JPEG_PREFIX)ht_dec.$(OBJ) : $(OPEN_JPEG_SRC)ht_dec.c $(open_jpeg_HDRS) $(OPEN_JPEG_DEP)\n\t$(OPEN_JPEG_CC) $(OPEN_JPEG_O)ht_dec.$(OBJ) $(C_) $(OPEN_JPEG_SRC)ht_dec.c\n' \
    >>"$gs/base/openjpeg.mak"
}
# - jbig2.h defines inline as nothing when it is not a macro; with GCC it is a
#   keyword, and an empty inline turns mingw's inline C library functions into
#   duplicate definitions.
sed -i 's/^#ifndef inline$/#if !defined(inline) \&\& !defined(__GNUC__)/' "$gs/jbig2dec/jbig2.h"
# - mingw's C library has no setenv; the one call fixes TZ for SOURCE_DATE_EPOCH.
#   The same file is built for the build machine's tools too, hence the guard.
sed -i 's/^\( *\)setenv("TZ", "UTC", 1);/#ifdef _WIN32\n\1_putenv("TZ=UTC");\n#else\n\1setenv("TZ", "UTC", 1);\n#endif/' \
  "$gs/base/gp_unix.c"

# A version block, as every binary of the installer has; linked in through
# LDFLAGS, which the DLL's link line carries.
version_line() { sed -n "s/^$1=//p" "$gs/base/version.mak"; }
major=$(version_line GS_VERSION_MAJOR) minor=$(version_line GS_VERSION_MINOR) patch=$(version_line GS_VERSION_PATCH)
[ -n "$major" ] && [ -n "$minor" ] && [ -n "$patch" ] || fail "no version in $gs/base/version.mak"
numbers="$((10#$major)),$((10#$minor)),$((10#$patch)),0"
dotted="$((10#$major)).$((10#$minor)).$((10#$patch))"
debian_version=$(sed -n 's/^ghostscript //p' "$sources/versions")
cat >"$work/version.rc" <<EOF
#include <winver.h>
VS_VERSION_INFO VERSIONINFO
FILEVERSION $numbers
PRODUCTVERSION $numbers
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_DLL
FILESUBTYPE VFT2_UNKNOWN
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904b0"
        BEGIN
            VALUE "Comments", "Built for Nerix from Debian's source package ghostscript $debian_version. Licensed under the GNU Affero General Public License, version 3 or later."
            VALUE "CompanyName", "Artifex Software, Inc."
            VALUE "FileDescription", "Ghostscript interpreter library"
            VALUE "FileVersion", "$dotted"
            VALUE "InternalName", "$stem"
            VALUE "LegalCopyright", "Copyright (C) Artifex Software, Inc."
            VALUE "OriginalFilename", "$dll"
            VALUE "ProductName", "GPL Ghostscript"
            VALUE "ProductVersion", "$dotted"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
EOF
$cross-windres "$work/version.rc" -O coff -o "$work/version.o" >"$work/version.log" 2>&1 ||
  fail "the version resource does not compile, see $work/version.log"

# -msse2 -mfpmath=sse: x87 arithmetic rounds differently from x86-64 Linux and
# moves a pixel here and there; SSE maths draws the same raster as Linux gs.
# GSDLLAPI/GSDLLCALL: the interface header makes mingw builds cdecl throughout;
# the published 32-bit DLL is stdcall, and so are its callers. --kill-at
# exports the stdcall names without their @N decoration. x86-64 has a single
# calling convention, which both marks name there.
cflags="-O2 -msse2 -mfpmath=sse -DGSDLLAPI=__stdcall -DGSDLLCALL=__stdcall"
(
  cd "$gs"
  ./configure --host=$cross --build=x86_64-pc-linux-gnu CC=$cross-gcc CCAUX=gcc \
    CFLAGS="$cflags" CPPFLAGS="-I$jpeg/include" LDFLAGS="-L$jpeg/lib -Wl,--kill-at -static-libgcc $work/version.o" \
    --without-libtiff --without-libidn --without-libpaper --without-x --disable-cups --disable-gtk \
    --disable-fontconfig --disable-dbus --without-ijs --without-tesseract --without-pcl --without-xps \
    --without-gpdl --with-libiconv=no
) >"$work/configure.log" 2>&1 || fail "configure failed, see $work/configure.log"
(cd "$gs" && env -u MAKEFLAGS -u MFLAGS make -j"$jobs" so-only) >"$work/make.log" 2>&1 ||
  fail "make so-only failed, see $work/make.log"

built=$(find "$gs/sobin" -maxdepth 1 -name '*.dll' | head -1)
[ -n "$built" ] || fail "make so-only left no DLL in $gs/sobin"
new=$output/$dll.new
$cross-strip -o "$new" "$built"
exports=$($cross-objdump -p "$new")
for entry_name in gsapi_revision gsapi_new_instance gsapi_init_with_args gsapi_run_string_with_length; do
  grep -qE "[[:space:]]$entry_name\$" <<<"$exports" || fail "$built does not export $entry_name under its plain name"
done
$cross-objdump -h "$new" | grep -q '\.rsrc' || fail "$built has no resource section (the version block)"
if [ "$processor" = i686 ]; then
  # The stdcall return of gsapi_revision (two arguments: ret $0x8), which a
  # cdecl build would lack.
  index=$(sed -n 's/^\s*\[ *\([0-9]*\)\] gsapi_revision$/\1/p' <<<"$exports")
  rva=$(sed -n '/Export Address Table -- Ordinal Base/,$p' <<<"$exports" |
        sed -n "s/^\s*\[ *$index\] +base\[ *[0-9]*\] \([0-9a-f]*\) Export RVA$/\1/p" | head -1)
  base=$(sed -n 's/^ImageBase\s*//p' <<<"$exports")
  [ -n "$rva" ] && [ -n "$base" ] || fail "gsapi_revision not found in the export table"
  entry=$((0x$base + 0x$rva))
  code=$($cross-objdump -d --start-address=$entry --stop-address=$((entry + 0x100)) "$new")
  first_return=$(grep -m1 -E '\sret' <<<"$code" || true)
  [[ $first_return =~ ret\ +\$0x8 ]] || fail "gsapi_revision does not return stdcall (ret \$0x8): $first_return"
else
  $cross-objdump -f "$new" | grep -q 'file format pei-x86-64' || fail "$built is not a 64-bit DLL"
fi

# The licences of what the DLL holds: Ghostscript (its fonts and resources
# are compiled in) and the libraries linked into it, each with Debian's
# copyright file of its source package, which names every holder.
licenses=$output/licenses
rm -rf "$licenses"
for component in ghostscript:ghostscript:LICENSE,doc/COPYING,DroidSansFallback.NOTICE \
                 jbig2dec:jbig2dec:LICENSE,COPYING zlib:zlib:LICENSE libpng:libpng1.6:LICENSE \
                 libjpeg-turbo:libjpeg-turbo:LICENSE.md,README.ijg lcms2:lcms2:COPYING \
                 freetype:freetype:LICENSE.TXT,docs/FTL.TXT,docs/GPLv2.TXT openjpeg:openjpeg2:LICENSE; do
  IFS=: read -r folder package files <<<"$component"
  mkdir -p "$licenses/$folder"
  for file in ${files//,/ } debian/copyright; do
    [ -f "$sources/$package/$file" ] || fail "the source of $package has no $file"
    cp "$sources/$package/$file" "$licenses/$folder/"
  done
done
mv "$new" "$output/$dll"
cp "$sources/versions" "$output/$stem.versions"
echo "$inputs" >"$output/$stem.inputs"
rm -rf "$work"
echo "build-gsdll: built $output/$dll in $(($(date +%s) - started)) s with -j$jobs"
