#!/bin/bash
# The 64-bit Windows build beside the 32-bit one, under Wine in a 64-bit
# prefix of its own: its programs and DLLs are x86-64 images; its
# nerix-render.exe, with the 64-bit server and gsdll64.dll beside it, writes
# the same files as the 32-bit one for the corpus of the page tests
# (PostScript and a PDF made from it); and a 64-bit C program, compiled
# against the C header and the 64-bit import library, renders through the
# 64-bit client DLL the same pages as the same program built for 32 bits.
#
#   win64_test.sh
#
# Environment from CMake: NERIX_WINE, NERIX_WINESERVER, NERIX_LINUX_BIN,
# NERIX_WINDOWS_BUILD, NERIX_WINDOWS64_BUILD, NERIX_MINGW_GCC,
# NERIX_MINGW64_GCC, NERIX_SOURCE_DIR, NERIX_WIN64_WORK (this test's folder;
# its prefix is made anew inside).
set -u

source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"

require_programs NERIX_WINE NERIX_WINESERVER NERIX_MINGW_GCC NERIX_MINGW64_GCC
objdump64=${NERIX_MINGW64_GCC%-gcc}-objdump
[ -x "$NERIX_LINUX_BIN/nerix-render" ] || fail "the Linux build's nerix-render is missing in $NERIX_LINUX_BIN"
build32=$NERIX_WINDOWS_BUILD build64=$NERIX_WINDOWS64_BUILD
for file in "$build32/bin/nerix-render.exe" "$build32/bin/nerix.exe" "$build32/bin/nerix-client.dll" \
            "$build32/gsdll32/gsdll32.dll" "$build32/lib/libnerix-client.dll.a" \
            "$build64/bin/nerix-render.exe" "$build64/bin/nerix.exe" "$build64/bin/nerix-client.dll" \
            "$build64/gsdll64/gsdll64.dll" "$build64/lib/libnerix-client.dll.a"; do
  [ -f "$file" ] || fail "$file is missing: 'make windows' builds both Windows trees"
done

work=$NERIX_WIN64_WORK
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=${NERIX_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
# No display: nothing here may open a window.
unset DISPLAY WINEPATH
"$NERIX_WINESERVER" -k >/dev/null 2>&1
rm -rf "$work"
mkdir -p "$work/x86" "$work/x64" "$work/out" "$work/documents"
# Every process of this prefix ends with the test, whatever happened.
trap '"$NERIX_WINESERVER" -k >/dev/null 2>&1' EXIT
"$NERIX_WINE" wineboot -i </dev/null >>"$work/wine.log" 2>&1 || fail "wineboot -i failed: $(tail -5 "$work/wine.log")"

# Each build in a folder of its own, as installed: the tool and the client
# DLL find the server beside themselves, the server the interpreter.
cp "$build32/bin/nerix-render.exe" "$build32/bin/nerix.exe" "$build32/bin/nerix-client.dll" \
   "$build32/gsdll32/gsdll32.dll" "$work/x86/"
cp "$build64/bin/nerix-render.exe" "$build64/bin/nerix.exe" "$build64/bin/nerix-client.dll" \
   "$build64/gsdll64/gsdll64.dll" "$work/x64/"
for file in nerix-render.exe nerix.exe nerix-client.dll gsdll64.dll; do
  check "$file of the 64-bit build is an x86-64 image" \
    bash -c "'$objdump64' -f '$work/x64/$file' | grep -q 'file format pei-x86-64'"
done

windows_path() { echo "Z:${1//\//\\}"; }
logged() {  # logged FILE COMMAND...: the command's output into FILE
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1 || { sed 's/^/  /' "$log"; return 1; }
}
same_files() {  # same_files PREFIX32 PREFIX64 EXTENSION: as many files, byte for byte
  local count32 count64 page
  count32=$(find "$work/out" -name "$1-*.$3" | wc -l)
  count64=$(find "$work/out" -name "$2-*.$3" | wc -l)
  [ "$count32" -gt 0 ] && [ "$count32" = "$count64" ] ||
    { echo "  $count64 page(s) from the 64-bit build, $count32 from the 32-bit one"; return 1; }
  for ((page = 1; page <= count32; ++page)); do
    cmp -s "$work/out/$1-$page.$3" "$work/out/$2-$page.$3" || { echo "  page $page differs"; return 1; }
  done
}

documents=$work/documents
cp "$NERIX_SOURCE_DIR/examples/sample.ps" "$documents/sample.ps"
zcat /usr/share/man/man1/ls.1.gz | groff -Tps -man >"$documents/ls-manual.ps" || fail "groff could not typeset the ls manual"
"$NERIX_LINUX_BIN/nerix-render" -q -o "$documents/sample.pdf" "$documents/sample.ps" >/dev/null 2>&1 ||
  fail "the Linux nerix-render could not make the PDF"

for document in sample.ps ls-manual.ps sample.pdf; do
  name=${document%.*}-${document##*.}
  for bits in 32 64; do
    folder=x86
    [ $bits = 64 ] && folder=x64
    check "the ${bits}-bit nerix-render.exe renders $document" logged "$work/render-$name-$bits.out" \
      "$NERIX_WINE" "$(windows_path "$work/$folder/nerix-render.exe")" -q --paper a4 -r 72 \
      -o "$(windows_path "$work/out")\\$name-$bits-%d.png" "$(windows_path "$documents/$document")"
  done
  check "$document: the 64-bit build's pages are the 32-bit build's, byte for byte" \
    same_files "$name-32" "$name-64" png
done

# The same C program for each architecture, against the C header and that
# architecture's import library; each runs with its own build's folder on
# PATH only.
for bits in 32 64; do
  compiler=$NERIX_MINGW_GCC build=$build32 folder=x86
  [ $bits = 64 ] && compiler=$NERIX_MINGW64_GCC build=$build64 folder=x64
  "$compiler" -std=c99 -Wall -Wextra -Werror -O2 -I"$NERIX_SOURCE_DIR/client/include" \
    "$NERIX_SOURCE_DIR/tests/wine/installed_client.c" "$build/lib/libnerix-client.dll.a" \
    -o "$work/client$bits.exe" >"$work/compile$bits.log" 2>&1 ||
    fail "the C program does not build for $bits bits: $(cat "$work/compile$bits.log")"
  check "the ${bits}-bit C program renders the sample through the ${bits}-bit client DLL" \
    logged "$work/client$bits.out" env WINEPATH="$(windows_path "$work/$folder")" \
    "$NERIX_WINE" "$work/client$bits.exe" 100 "$(windows_path "$documents/sample.ps")" \
    "$(windows_path "$work/out")\\client-$bits"
done
check "the 64-bit C program is an x86-64 image" \
  bash -c "'$objdump64' -f '$work/client64.exe' | grep -q 'file format pei-x86-64'"
check "its pages are the 32-bit program's, byte for byte" same_files client-32 client-64 ppm
exit $failed
