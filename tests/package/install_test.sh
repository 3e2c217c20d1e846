#!/usr/bin/env bash
# install_test.sh BUILD-TREE THIS-FOLDER DOCUMENT INTERNAL-ARCHIVE...
#
# Installs the build tree into a temporary prefix and uses only what landed
# there. The programs run with a bare environment (PATH without the build
# tree), so the server they start is the one the library finds installed.
set -euo pipefail
build=$1 here=$2 document=$3
shift 3
# The tree's own archives linked into the library (Win32 subset, channel,
# protocol, session folder).
internal_archives=("$@")

# The tree's library folder under the prefix: lib, or a multiarch one
# (lib/x86_64-linux-gnu) in a tree configured as Debian's package build does.
lib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
lib=${lib:-lib}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }
bare() { env -i PATH=/usr/bin:/bin HOME="$work" NERIX_REGISTRY_ROOT="$work/registry" "$@"; }

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
for file in bin/nerix bin/nerix-render bin/nerix-reg include/nerix/client.h include/nerix/client_c.h \
            $lib/libnerix-client.so $lib/cmake/nerix/nerixConfig.cmake $lib/pkgconfig/nerix-client.pc \
            share/nerix/python/nerix_client.py share/nerix/python/render_pdf.py; do
  [[ -e $prefix/$file ]] || fail "the install left out $file"
done
# Nothing but the one library: no archives of the tree's internals.
if find "$prefix" -name '*.a' | grep -q .; then fail "archives installed: $(find "$prefix" -name '*.a')"; fi

echo "== staged install (DESTDIR)"
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/nerix > /dev/null
[[ -x $work/stage/opt/nerix/bin/nerix && -e $work/stage/opt/nerix/$lib/libnerix-client.so ]] ||
  fail "DESTDIR staging did not place the files under the stage"

echo "== C++ program through find_package(nerix)"
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF > "$work/consumer-configure.log" ||
  { cat "$work/consumer-configure.log"; fail "the consumer does not configure"; }
cmake --build "$work/consumer" > "$work/consumer-build.log" ||
  { cat "$work/consumer-build.log"; fail "the consumer does not build"; }
cpp_program=$work/consumer/page_count

echo "== C program through pkg-config"
export PKG_CONFIG_PATH=$prefix/$lib/pkgconfig
libdir=$(pkg-config --variable=libdir nerix-client)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Wshadow -Werror -o "$work/page_count_c" "$here/consumer/page_count.c" \
   $(pkg-config --cflags --libs nerix-client) -Wl,-rpath,"$libdir"

for program in "$cpp_program" "$work/page_count_c"; do
  library=$(ldd "$program" | awk '/libnerix-client/ { print $3 }')
  [[ $(realpath "$library") == $(realpath "$prefix")/$lib/* ]] ||
    fail "$(basename "$program") links $library, not the installed library"
  echo "== run $(basename "$program")"
  bare "$program" "$document" > "$work/out.txt" || { cat "$work/out.txt"; fail "$(basename "$program") failed"; }
  cat "$work/out.txt"
  grep -qx "server: $(realpath "$prefix")/bin/nerix" "$work/out.txt" || fail "not the installed server"
  grep -qx "pages: 3" "$work/out.txt" || fail "not three pages"
  [[ $(grep -c '^page [123]: 298x421, [1-9][0-9]* bytes inked$' "$work/out.txt") == 3 ]] ||
    fail "pages of the wrong size, or blank"
done

echo "== no internal name of ours (Win32 subset, channel, protocol, session) reaches the program"
internal=$(nm --defined-only -g "${internal_archives[@]}" 2>/dev/null | awk 'NF == 3 && $2 ~ /[TDBR]/ { print $3 }' | sort -u)
[[ $(wc -l <<< "$internal") -gt 20 ]] || fail "cannot list the internal names"
grep -qx CloseHandle <<< "$internal" || fail "CloseHandle is not among the internal names"
for symbols in "$(nm "$cpp_program")" "$(nm -D "$prefix/$lib/libnerix-client.so")"; do
  leaked=$(awk '{ print $NF }' <<< "$symbols" | sort -u | comm -12 - <(echo "$internal"))
  [[ -z $leaked ]] || fail "internal names visible: $leaked"
done
exported=$(nm -DC --defined-only "$prefix/$lib/libnerix-client.so" | cut -d' ' -f3- | grep -v -e '^nerix::' -e '^nerix_' \
  -e '^typeinfo for nerix::' -e '^typeinfo name for nerix::' -e '^vtable for nerix::' || true)
[[ -z $exported ]] || fail "the library exports more than nerix names: $exported"

echo "== Python example on a PDF of the document"
# Debian's Ghostscript writes the PDF; the example then renders it through
# the installed server.
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/document.pdf" "$document" > /dev/null ||
  fail "cannot make the PDF"
mkdir "$work/python"
bare python3 "$prefix/share/nerix/python/render_pdf.py" --resolution 36 "$work/document.pdf" "$work/python/page-%d.png" \
  > "$work/python.txt" || { cat "$work/python.txt"; fail "the Python example failed"; }
cat "$work/python.txt"
python3 - "$work/python" <<'PYTHON' || fail "the Python example's pages are not the document's"
import os, struct, sys, zlib
folder = sys.argv[1]
names = sorted(os.listdir(folder))
assert names == ["page-1.png", "page-2.png", "page-3.png"], names
for name in names:
    data = open(os.path.join(folder, name), "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", name
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert (width, height, depth, colour) == (298, 421, 8, 2), (name, width, height)
    length = struct.unpack(">I", data[33:37])[0]
    assert data[37:41] == b"IDAT"
    raw = zlib.decompress(data[41:41 + length])
    assert len(raw) == height * (1 + width * 3)
    stride = 1 + width * 3
    inked = sum(len(raw[row * stride + 1:(row + 1) * stride].strip(b"\xff")) for row in range(height))
    assert inked > 0, name + " is blank"
PYTHON
echo "PASS"
