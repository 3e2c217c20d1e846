#!/bin/bash
# nerix-render.exe and the render engine's C interface as a Windows user meets
# them, under Wine: nothing left in the temporary folder (PDF runs from a file
# and from standard input, PostScript into a PDF, Ctrl+C in a console, a
# cancelled run, a renderer used again and freed); names outside the ANSI code page; paths over
# 260 characters; the progress line in a console; /? and --help; start-up
# files planted beside the server. Runs in the shared prefix of the Wine
# tests (wine_prefix_setup), holding its registry lock: it records the tool
# folder's server as ExePath, and puts back what was there.
#
#   windows_user_test.sh
#
# Environment from CMake: NERIX_WINE, NERIX_LINUX_BIN, NERIX_WINDOWS_BUILD,
# NERIX_MINGW_GCC, NERIX_SOURCE_DIR, WINEPREFIX, NERIX_WINDOWS_USER_WORK.
# Also runs cmake and pkg-config, as a mingw-w64 user would.
set -u

source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"

require_programs NERIX_WINE NERIX_MINGW_GCC
command -v script >/dev/null || fail "script (util-linux) is missing: it gives Wine a terminal"
bin=$NERIX_WINDOWS_BUILD/bin
for file in nerix-render.exe nerix.exe nerix-client.dll realgs/gsdll32.dll; do
  [ -f "$bin/$file" ] || fail "$bin/$file is missing: 'make windows' builds it"
done
[ -f "$NERIX_WINDOWS_BUILD/lib/libnerix-client.dll.a" ] || fail "the import library is missing: 'make windows' builds it"
[ -x "$NERIX_LINUX_BIN/nerix-render" ] || fail "the Linux build's nerix-render is missing in $NERIX_LINUX_BIN"
[ -d "$WINEPREFIX/drive_c" ] || fail "no Wine prefix at $WINEPREFIX (the wine_prefix_setup test makes it)"
[ -s "$WINEPREFIX.display" ] && export DISPLAY=":$(head -1 "$WINEPREFIX.display")"
export WINEDEBUG=${NERIX_WINEDEBUG:--all} WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="

work=$NERIX_WINDOWS_USER_WORK
rm -rf "$work"
mkdir -p "$work/tool" "$work/out" "$work/documents" "$work/temp"
cp "$bin/nerix-render.exe" "$bin/nerix.exe" "$bin/nerix-client.dll" "$bin/realgs/gsdll32.dll" "$work/tool/"
# Z:\ is the root of the Linux file system, with backslashes.
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }
tool=$(windows_path "$work/tool/nerix-render.exe")
temp=$(windows_path "$work/temp")
out=$(windows_path "$work/out")
documents=$work/documents

# The server takes its resource folders from the recorded ExePath: this
# tool's server is recorded for the test, and the value before it restored.
settings='HKLM\Software\Velmora\Nerix'
previous=$("$NERIX_WINE" reg query "$settings" /v ExePath 2>/dev/null | tr -d '\r' | sed -n 's/^ *ExePath *REG_SZ *//p')
restore() {
  if [ -n "$previous" ]; then
    "$NERIX_WINE" reg add "$settings" /v ExePath /t REG_SZ /d "$previous" /f >/dev/null 2>&1
  else
    "$NERIX_WINE" reg delete "$settings" /v ExePath /f >/dev/null 2>&1
  fi
}
trap restore EXIT
"$NERIX_WINE" "$(windows_path "$work/tool/nerix.exe")" -setup </dev/null >/dev/null 2>&1 ||
  fail "nerix.exe -setup could not record the tool's server"

# Wine sets TEMP and TMP from the prefix's registry: a batch file gives the
# tool a temporary folder of the test's own.
printf '@set TEMP=%s\r\n@set TMP=%s\r\n@"%%~dp0nerix-render.exe" %%*\r\n' "$temp" "$temp" >"$work/tool/run.bat"
# Through the batch file a percent sign is written twice (%%d), as in any.
run_tool() { "$NERIX_WINE" cmd /c "$(windows_path "$work/tool/run.bat")" "${@//%/%%}"; }
logged() {  # logged FILE COMMAND...: the command's output into FILE
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { sed 's/^/  /' "$log"; return 1; }
}
temp_empty() {
  local left
  left=$(ls -A "$work/temp")
  [ -z "$left" ] || { echo "  left in TEMP: $left"; rm -rf "${work:?}/temp/"*; return 1; }
}
pages() { find "$work/out" -name "$1" | wc -l; }

cp "$NERIX_SOURCE_DIR/examples/sample.ps" "$documents/sample.ps"
"$NERIX_LINUX_BIN/nerix-render" -q -o "$documents/sample.pdf" "$documents/sample.ps" >/dev/null 2>&1 ||
  fail "the Linux nerix-render could not make the PDF"

# Nothing in TEMP after a run: a PDF is hard-linked into the session folder
# (the link outlived the run while the tool held the user's file open), a
# PDF on standard input is copied there, a PDF is written there.
check "a PDF renders" logged "$work/pdf.out" run_tool -q -r 30 -o "$out\\pdf-%d.png" \
  "$(windows_path "$documents/sample.pdf")" </dev/null
check "and leaves nothing in TEMP" temp_empty
check "a PDF on standard input renders" logged "$work/stdin.out" run_tool -q -r 30 -o "$out\\stdin-%d.png" - \
  <"$documents/sample.pdf"
check "and leaves nothing in TEMP" temp_empty
check "PostScript renders into a PDF" logged "$work/to-pdf.out" run_tool -q -o "$out\\document.pdf" \
  "$(windows_path "$documents/sample.ps")" </dev/null
check "and leaves nothing in TEMP" temp_empty

# The C interface: one renderer, a PDF three times, PostScript into a PDF, a
# cancelled PDF (the path Ctrl+C takes in the tool), then freed. It is built
# as a mingw-w64 user builds it, from what `cmake --install` lays out: with
# pkg-config's nerix-client, and with find_package(nerix) in a CMake project.
cmake --install "$NERIX_WINDOWS_BUILD" --prefix "$work/stage" >"$work/stage.log" 2>&1 ||
  fail "cmake --install of the Windows build failed: $(tail -5 "$work/stage.log")"
# shellcheck disable=SC2046 # pkg-config's flags are words
check "temp_renderer.c builds with pkg-config's flags for nerix-client" logged "$work/compile.log" \
  "$NERIX_MINGW_GCC" -std=c99 -Wall -Wextra -Werror -O2 "$NERIX_SOURCE_DIR/tests/wine/temp_renderer.c" \
  $(PKG_CONFIG_PATH=$work/stage/lib/pkgconfig pkg-config --cflags --libs nerix-client) -o "$work/tool/temp_renderer.exe"
mkdir -p "$work/consumer"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(consumer C)' 'find_package(nerix 2 REQUIRED)' \
  "add_executable(temp_renderer \"$NERIX_SOURCE_DIR/tests/wine/temp_renderer.c\")" \
  'target_link_libraries(temp_renderer PRIVATE nerix::client)' >"$work/consumer/CMakeLists.txt"
check "and with find_package(nerix) and nerix::client" logged "$work/consumer.log" bash -c \
  'cmake -S "$1" -B "$1/build" -DCMAKE_TOOLCHAIN_FILE="$2" -DCMAKE_PREFIX_PATH="$3" && cmake --build "$1/build"' \
  _ "$work/consumer" "$NERIX_SOURCE_DIR/cmake/mingw-i686.cmake" "$work/stage"
[ -f "$work/tool/temp_renderer.exe" ] || fail "no temp_renderer.exe to run"
mkdir -p "$work/out/engine"
check "the C interface's renders leave nothing in TEMP" logged "$work/engine.out" \
  "$NERIX_WINE" "$(windows_path "$work/tool/temp_renderer.exe")" "$temp" "$(windows_path "$documents/sample.pdf")" \
  "$(windows_path "$documents/sample.ps")" "$out\\engine" </dev/null
temp_empty >/dev/null

# Ctrl+C in a console while the interpreter draws a PDF from the session
# folder: the run ends with 130 and leaves nothing.
"$NERIX_MINGW_GCC" -std=c99 -Wall -Wextra -Werror -O2 "$NERIX_SOURCE_DIR/tests/wine/console_interrupt.c" \
  -o "$work/tool/console_interrupt.exe" >"$work/compile-interrupt.log" 2>&1 ||
  fail "console_interrupt.c does not build: $(cat "$work/compile-interrupt.log")"
timeout 120 script -qec "$(printf '%q ' "$NERIX_WINE" "$(windows_path "$work/tool/console_interrupt.exe")" "$temp" \
  "$tool" -q -r 1200 -o "$out\\interrupted-%d.png" "$(windows_path "$documents/sample.pdf")")" \
  "$work/interrupt.typescript" </dev/null >/dev/null 2>&1
sed 's/\x1b\[?25[lh]//g; s/\x1b\[K\x1b\[1C/ /g' "$work/interrupt.typescript" | tr -d '\r' >"$work/interrupt.text"
check "Ctrl+C in a console ends a PDF's run with 130" grep -q 'exit code 130' "$work/interrupt.text"
check "and leaves nothing in TEMP" temp_empty

# Names outside the ANSI code page (Wine's is 1252 here): CJK and Greek, in
# a folder and a file name, for input and output alike.
mkdir -p "$documents/文書"
cp "$documents/sample.pdf" "$documents/文書/文書.pdf"
cp "$documents/sample.ps" "$documents/Ωmega.ps"
check "a PDF named 文書\\文書.pdf renders into Ωmega-%d.png" logged "$work/wide-pdf.out" run_tool -q -r 30 \
  -o "$out\\Ωmega-%d.png" "$(windows_path "$documents/文書/文書.pdf")" </dev/null
check "with the pages of the same PDF under an ANSI name" \
  bash -c 'for page in 1 2 3; do cmp -s "$1/pdf-$page.png" "$1/Ωmega-$page.png" || exit 1; done' _ "$work/out"
check "PostScript named Ωmega.ps renders into 文書-%d.png" logged "$work/wide-ps.out" run_tool -q -r 30 \
  -o "$out\\文書-%d.png" "$(windows_path "$documents/Ωmega.ps")" </dev/null
check "all its pages" [ "$(pages '文書-*.png')" = 3 ]
run_tool -q -o "$out\\x-%d.png" "$(windows_path "$documents/Ωmega-missing.ps")" </dev/null >"$work/wide-missing.out" 2>&1
check "a missing Ωmega-missing.ps is named as given" grep -q 'cannot read .*\\Ωmega-missing.ps: No such file' \
  "$work/wide-missing.out"
check "and leaves nothing in TEMP" temp_empty

# Paths over 260 characters: a document and pages in a folder 300 deep.
long=$work/out/$(printf 'f%.0s' {1..120})/$(printf 'g%.0s' {1..120})
mkdir -p "$long"
cp "$documents/sample.pdf" "$long/sample.pdf"
[ ${#long} -gt 260 ] || fail "the long folder is only ${#long} characters"
check "a PDF in a folder of ${#long} characters renders into it" logged "$work/long.out" run_tool -q -r 30 \
  -o "$(windows_path "$long")\\page-%d.png" "$(windows_path "$long/sample.pdf")" </dev/null
check "all its pages" [ "$(find "$long" -name 'page-*.png' | wc -l)" = 3 ]
run_tool -q -r 30 -o "$(windows_path "$long")\\no-such-folder\\page-%d.png" "$(windows_path "$long/sample.pdf")" \
  </dev/null >"$work/long-missing.out" 2>&1
status=$?
check "an output folder that does not exist there fails with 3 (got $status)" [ $status = 3 ]
check "no temporary file is left beside long names" [ -z "$(find "$work/out" -name '*.part')" ]
check "and nothing in TEMP" temp_empty

# The progress line shows in a console: `script` gives Wine a terminal, and
# Wine gives the program a console on it.
timeout 120 script -qec "$(printf '%q ' "$NERIX_WINE" "$tool" -r 30 -o "$out\\progress-%d.png" \
  "$(windows_path "$documents/sample.pdf")")" "$work/progress.typescript" </dev/null >/dev/null 2>&1
# Wine's console draws each character between cursor escapes.
sed 's/\x1b\[?25[lh]//g' "$work/progress.typescript" >"$work/progress.text"
check "the progress line shows in a console" grep -q 'nerix-render: 3 of 3 pages' "$work/progress.text"

# /? is help, and --help states where things are on Windows.
run_tool '/?' </dev/null >"$work/help-slash.out" 2>&1
status=$?
check "/? is help (status $status)" bash -c '[ "$1" = 0 ] && head -1 "$2" | grep -q "^Usage: nerix-render"' _ $status \
  "$work/help-slash.out"
run_tool --help </dev/null >"$work/help.out" 2>&1
check "--help names the Windows error log" grep -qF '%LOCALAPPDATA%\Nerix\errors.log' "$work/help.out"
check "and the paper from the locale, not /etc/papersize" \
  bash -c 'grep -q "locale" "$1" && ! grep -q "papersize\|XDG_STATE_HOME" "$1"' _ "$work/help.out"
check "and %%03d in .bat files" grep -qF '%%03d' "$work/help.out"

# Start-up files planted beside the server: a gs folder anyone may change is
# not given to the interpreter; one only the executable's owner may change is.
mkdir -p "$work/tool/gs"
# Not a start-up file the interpreter accepts: it says so when it takes it.
printf '(PLANTED START-UP FILE) = flush quit\n' >"$work/tool/gs/gs_init.ps"
chmod 0777 "$work/tool/gs"
check "with a gs folder anyone may change beside the server, a document renders" logged "$work/planted.out" \
  run_tool -r 30 -o "$out\\planted-%d.png" "$(windows_path "$documents/sample.ps")" </dev/null
check "and the planted start-up file was never read" bash -c '! grep -q "PLANTED\|gs_init" "$1"' _ "$work/planted.out"
check "no progress line when standard error is a file" bash -c '! grep -q "pages/s" "$1"' _ "$work/planted.out"
chmod 0755 "$work/tool/gs"
run_tool -r 30 -o "$out\\owned-%d.png" "$(windows_path "$documents/sample.ps")" </dev/null >"$work/owned.out" 2>&1
check "the owner's own gs folder is the interpreter's" grep -q 'Initialization file gs_init.ps' "$work/owned.out"
rm -rf "$work/tool/gs"
check "nothing is left in TEMP at the end" temp_empty
exit $failed
