#!/bin/bash
# nerix-render.exe under Wine beside the Linux build's nerix-render: the
# corpus of the page tests (PostScript, and a PDF made from it) in two
# formats, pixel for pixel; Windows paths with a drive letter and
# backslashes and a %d name; a PDF on standard input; a second run over the
# first run's files; pages on standard output; the exit status of a PostScript error and of a missing
# file. Runs in the shared prefix of the Wine tests (wine_prefix_setup).
#
#   render_tool_test.sh
#
# Environment from CMake: NERIX_WINE, NERIX_COMPARE, NERIX_LINUX_BIN,
# NERIX_WINDOWS_BUILD, NERIX_SOURCE_DIR, WINEPREFIX, NERIX_RENDER_TOOL_WORK.
set -u

source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"

require_programs NERIX_WINE NERIX_COMPARE
bin=$NERIX_WINDOWS_BUILD/bin
for file in nerix-render.exe nerix.exe realgs/gsdll32.dll; do
  [ -f "$bin/$file" ] || fail "$bin/$file is missing: 'make windows' builds it"
done
[ -x "$NERIX_LINUX_BIN/nerix-render" ] || fail "the Linux build's nerix-render is missing in $NERIX_LINUX_BIN"
[ -d "$WINEPREFIX/drive_c" ] || fail "no Wine prefix at $WINEPREFIX (the wine_prefix_setup test makes it)"
[ -s "$WINEPREFIX.display" ] && export DISPLAY=":$(head -1 "$WINEPREFIX.display")"
export WINEDEBUG=${NERIX_WINEDEBUG:--all} WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="

work=$NERIX_RENDER_TOOL_WORK
rm -rf "$work"
mkdir -p "$work/tool" "$work/out" "$work/documents"
# The tool finds the server beside itself, and the server the interpreter.
cp "$bin/nerix-render.exe" "$bin/nerix.exe" "$bin/realgs/gsdll32.dll" "$work/tool/"
# Z:\ is the root of the Linux file system, with backslashes.
windows_path() { echo "Z:${1//\//\\}"; }
tool=$(windows_path "$work/tool/nerix-render.exe")
run_tool() { "$NERIX_WINE" "$tool" "$@" </dev/null; }
logged() {  # logged FILE COMMAND...: the command's output into FILE
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { sed 's/^/  /' "$log"; return 1; }
}

documents=$work/documents
cp "$NERIX_SOURCE_DIR/examples/sample.ps" "$documents/sample.ps"
zcat /usr/share/man/man1/ls.1.gz | groff -Tps -man >"$documents/ls-manual.ps" || fail "groff could not typeset the ls manual"
"$NERIX_LINUX_BIN/nerix-render" -q -o "$documents/sample.pdf" "$documents/sample.ps" >/dev/null 2>&1 ||
  fail "the Linux nerix-render could not make the PDF"

same_pages() {  # same_pages LINUX_PREFIX WINDOWS_PREFIX EXTENSION
  local linux_pages windows_pages page differing
  linux_pages=$(find "$work/out" -name "$1-*.$3" | wc -l)
  windows_pages=$(find "$work/out" -name "$2-*.$3" | wc -l)
  [ "$linux_pages" -gt 0 ] && [ "$linux_pages" = "$windows_pages" ] ||
    { echo "  $windows_pages page(s) under Wine, $linux_pages on Linux"; return 1; }
  for ((page = 1; page <= linux_pages; ++page)); do
    differing=$("$NERIX_COMPARE" -metric AE "$work/out/$1-$page.$3" "$work/out/$2-$page.$3" null: 2>&1)
    [ "$differing" = 0 ] || { echo "  page $page: $differing"; return 1; }
  done
}

# The same options on both sides; the paper is given, as the two systems'
# defaults differ (/etc/papersize on Linux, the locale on Windows).
for document in sample.ps ls-manual.ps sample.pdf; do
  for format in png tiff; do
    name=${document%.*}-${document##*.}-$format
    "$NERIX_LINUX_BIN/nerix-render" -q --paper a4 -r 72 -F "$format" -o "$work/out/linux-$name-%d.$format" \
      "$documents/$document" </dev/null >"$work/linux-$name.out" 2>&1 || fail "Linux nerix-render: $name"
    check "$document as $format renders" logged "$work/wine-$name.out" run_tool -q --paper a4 -r 72 -F "$format" \
      -o "$(windows_path "$work/out")\\wine-$name-%d.$format" "$(windows_path "$documents/$document")"
    check "$document as $format has the Linux pages' pixels" same_pages "linux-$name" "wine-$name" "$format"
  done
done

# A %03d name, the document on standard input (a pipe, read in binary), and
# a second run whose files replace the first run's.
"$NERIX_LINUX_BIN/nerix-render" -q --paper a4 -r 50 -o "$work/out/linux-stdin-%d.png" - \
  <"$documents/sample.pdf" >/dev/null 2>&1 || fail "Linux nerix-render: standard input"
for round in 1 2; do
  check "a PDF on standard input renders (run $round)" logged "$work/stdin-$round.out" \
    "$NERIX_WINE" "$tool" -q --paper a4 -r 50 -o "$(windows_path "$work/out")\\stdin-%03d.png" - \
    <"$documents/sample.pdf"
done
for page in 1 2 3; do mv "$work/out/stdin-00$page.png" "$work/out/wine-stdin-$page.png" 2>/dev/null; done
check "its pages have the Linux pages' pixels" same_pages linux-stdin wine-stdin png
check "no temporary file is left" [ -z "$(find "$work/out" -name '.*part*')" ]

# -o -: the pages on standard output, byte for byte the Linux tool's (the C
# runtime's text mode would turn each LF of a PNG into CR LF).
"$NERIX_LINUX_BIN/nerix-render" -q --paper a4 -r 50 -o - "$documents/sample.ps" </dev/null \
  >"$work/linux-stdout.png" 2>/dev/null || fail "Linux nerix-render: -o -"
run_tool -q --paper a4 -r 50 -o - "$(windows_path "$documents/sample.ps")" >"$work/wine-stdout.png" 2>"$work/stdout.err"
check "-o - writes the Linux tool's bytes on standard output" cmp -s "$work/linux-stdout.png" "$work/wine-stdout.png"

printf '%%!PS\n/foo bar\n' >"$documents/error.ps"
run_tool -q -o "$(windows_path "$work/out")\\error-%d.png" "$(windows_path "$documents/error.ps")" >"$work/error.out" 2>&1
status=$?
check "a PostScript error ends with 1 (got $status)" [ $status = 1 ]
check "and names the error" grep -q "PostScript error /undefined in bar" "$work/error.out"
run_tool -q -o "$(windows_path "$work/out")\\missing-%d.png" 'C:\no\such\document.ps' >"$work/missing.out" 2>&1
status=$?
check "a missing document ends with 3 (got $status)" [ $status = 3 ]
check "and says it cannot be read" grep -q 'cannot read C:\\no\\such\\document.ps' "$work/missing.out"
exit $failed
