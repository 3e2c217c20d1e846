#!/bin/bash
# The Windows installer under Wine, in a fresh prefix of its own: a silent
# install into a folder given with /D=, the path that setup mode records, the
# uninstall entry and the shortcut; a C program compiled against nothing but
# the installed header and import library renders pages through the installed
# DLL and server, and one of the render engine's C interface renders a PDF;
# the installed nerix-render.exe renders with no other folder
# on PATH; a silent uninstall removes every installed file and keeps the
# settings. Pages are compared with the Linux build's nerix-render, pixel for
# pixel.
#
#   installer_test.sh
#
# Environment from CMake: NERIX_WINE, NERIX_WINESERVER, NERIX_COMPARE,
# NERIX_LINUX_BIN, NERIX_WINDOWS_BUILD, NERIX_MINGW_GCC, NERIX_SOURCE_DIR,
# NERIX_INSTALLER_WORK (this test's folder; its prefix is made anew inside).
set -u

fail() { echo "FAILED: $*" >&2; exit 1; }
failed=0
check() {  # check DESCRIPTION COMMAND...: one line of the report per check
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

NERIX_MINGW_OBJDUMP=${NERIX_MINGW_GCC%-gcc}-objdump
for tool in NERIX_WINE NERIX_WINESERVER NERIX_COMPARE NERIX_MINGW_GCC NERIX_MINGW_OBJDUMP; do
  [ -n "${!tool:-}" ] && [ -x "${!tool}" ] || fail "$tool is not set to an installed program (scripts/setup.sh installs them)"
done
installer=$(ls "$NERIX_WINDOWS_BUILD"/nerix-*-setup.exe 2>/dev/null | head -1)
[ -f "$installer" ] || fail "no installer in $NERIX_WINDOWS_BUILD: 'make windows' builds it"
[ -x "$NERIX_LINUX_BIN/nerix-render" ] || fail "the Linux build's nerix-render is missing in $NERIX_LINUX_BIN"

work=$NERIX_INSTALLER_WORK
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=${NERIX_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
# No display: nothing here may open a window. WINEPATH is the test's to set.
unset DISPLAY WINEPATH
"$NERIX_WINESERVER" -k >/dev/null 2>&1
rm -rf "$work"
mkdir -p "$work/out"
# Every process of this prefix ends with the test, whatever happened.
trap '"$NERIX_WINESERVER" -k >/dev/null 2>&1' EXIT
# Wine's own processes outlive a command; keep them off ctest's pipes.
quiet() { "$@" </dev/null >>"$work/wine.log" 2>&1; }
quiet "$NERIX_WINE" wineboot -i || fail "wineboot -i failed: $(tail -5 "$work/wine.log")"
# The uninstaller copies itself away and returns at once; waiting for the
# prefix's last process is waiting for it.
settle() { "$NERIX_WINESERVER" -w; }
logged() {  # logged FILE COMMAND...: the command's output into FILE
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1 || { sed 's/^/  /' "$log"; return 1; }
}
reg_value() {  # reg_value KEY NAME: the value's data as reg query prints it
  "$NERIX_WINE" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

folder='C:\Nerix'
unix_folder=$WINEPREFIX/drive_c/Nerix
quiet "$NERIX_WINE" "$installer" /S "/D=$folder" || fail "the silent install failed: $(tail -5 "$work/wine.log")"
settle

installed=(nerix.exe gsdll32.dll nerix-client.dll uninstall.exe include/nerix/client_c.h include/nerix/api.h
           lib/libnerix-client.dll.a lib/nerix-client.def)
[ -f "$NERIX_WINDOWS_BUILD/bin/nerix-render.exe" ] && installed+=(nerix-render.exe)
for file in "${installed[@]}"; do check "installed $file" test -f "$unix_folder/$file"; done
settings='HKLM\Software\Velmora\Nerix'
check "ExePath names the installed nerix.exe" [ "$(reg_value "$settings" ExePath)" = "\"$folder\\nerix.exe\"" ]
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Nerix'
check "the uninstall entry runs the installed uninstaller" \
  [ "$(reg_value "$uninstall_key" UninstallString)" = "\"$folder\\uninstall.exe\"" ]
shortcut=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Nerix/Nerix\ settings.lnk
check "the Start menu holds \"Nerix settings\"" test -f "$shortcut"

# The DLL exports exactly the functions its headers mark, under their plain
# names: no C++ name, nothing of the static runtimes linked into it.
exported() {
  "$NERIX_MINGW_OBJDUMP" -p "$unix_folder/nerix-client.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | sort
}
declared() {
  cat "$unix_folder"/include/nerix/*.h | sed -n 's/^NERIX_API [^(]*[^a-z_0-9]\(nerix_[a-z_0-9]*\)(.*/\1/p' | sort
}
check "nerix-client.dll exports exactly the functions its headers mark ($(declared | wc -l))" \
  [ "$(exported)" = "$(declared)" ]

# The reference: the Linux build's pages of the sample.
document=$NERIX_SOURCE_DIR/examples/sample.ps
"$NERIX_LINUX_BIN/nerix-render" -q -r 100 -o "$work/out/linux-%d.png" "$document" >"$work/linux.out" 2>&1 ||
  fail "the Linux nerix-render failed: $(cat "$work/linux.out")"
linux_pages=$(find "$work/out" -name 'linux-*.png' | wc -l)
same_pages() {  # same_pages PREFIX EXTENSION [REFERENCE]: every Linux page (REFERENCE-N.png), pixel for pixel
  local page differing reference=${3:-linux}
  [ "$(find "$work/out" -name "$1-*.$2" | wc -l)" = "$linux_pages" ] || return 1
  for ((page = 1; page <= linux_pages; ++page)); do
    differing=$("$NERIX_COMPARE" -metric AE "$work/out/$reference-$page.png" "$work/out/$1-$page.$2" null: 2>&1)
    [ "$differing" = 0 ] || { echo "page $page: $differing pixels differ"; return 1; }
  done
}

# The C program sees the install folder through PATH only, as a program of a
# user who put it there does; the DLL finds nerix.exe beside itself.
"$NERIX_MINGW_GCC" -std=c99 -Wall -Wextra -Werror -O2 -I"$unix_folder/include" \
  "$NERIX_SOURCE_DIR/tests/wine/installed_client.c" "$unix_folder/lib/libnerix-client.dll.a" \
  -o "$work/installed_client.exe" >"$work/compile.log" 2>&1 ||
  fail "the C program does not build against the installed files: $(cat "$work/compile.log")"
check "a C program of the installed DLL renders the document" logged "$work/client.out" \
  env WINEPATH="$folder" "$NERIX_WINE" "$work/installed_client.exe" 100 "Z:$document" "Z:$work/out/client"
check "its $linux_pages page(s) have the Linux build's pixels" same_pages client ppm

# The render engine's C interface from the same DLL, on a PDF (which goes
# through the session folder) of the sample.
"$NERIX_LINUX_BIN/nerix-render" -q -o "$work/sample.pdf" "$document" >/dev/null 2>&1 &&
  "$NERIX_LINUX_BIN/nerix-render" -q -r 100 -o "$work/out/linux-pdf-%d.png" "$work/sample.pdf" >/dev/null 2>&1 ||
  fail "the Linux nerix-render could not make or render the PDF"
"$NERIX_MINGW_GCC" -std=c99 -Wall -Wextra -Werror -O2 -I"$unix_folder/include" \
  "$NERIX_SOURCE_DIR/tests/wine/installed_renderer.c" "$unix_folder/lib/libnerix-client.dll.a" \
  -o "$work/installed_renderer.exe" >"$work/compile-renderer.log" 2>&1 ||
  fail "the renderer's C program does not build against the installed files: $(cat "$work/compile-renderer.log")"
check "a C program of the installed render engine renders the PDF" logged "$work/renderer.out" \
  env WINEPATH="$folder" "$NERIX_WINE" "$work/installed_renderer.exe" "Z:$work/sample.pdf" \
  "Z:$work/out/engine-%d.png" resolution=100
check "its $linux_pages page(s) have the Linux build's pixels" same_pages engine png linux-pdf

# The DLL copied beside a program, as a Windows programmer ships it: with no
# nerix.exe beside it and nothing of ours on PATH, it finds the installed
# server through what the installer recorded (ExePath).
mkdir -p "$work/beside"
cp "$work/installed_renderer.exe" "$unix_folder/nerix-client.dll" "$work/beside/"
# (In a .bat file the page number's %d is written %%d.)
printf '@set PATH=C:\\windows\\system32\r\n@"%%~dp0installed_renderer.exe" "Z:%s" "Z:%s" resolution=100\r\n' \
  "$work/sample.pdf" "$work/out/beside-%%d.png" >"$work/beside/run.bat"
check "a program with nerix-client.dll beside it finds the installed server" logged "$work/beside.out" \
  "$NERIX_WINE" cmd /c "Z:${work//\//\\}\\beside\\run.bat"
check "its $linux_pages page(s) have the Linux build's pixels" same_pages beside png linux-pdf

if [ -f "$unix_folder/nerix-render.exe" ]; then
  # Run from the install folder with nothing of ours on PATH.
  check "the installed nerix-render.exe renders the document" logged "$work/tool.out" \
    "$NERIX_WINE" "$folder\\nerix-render.exe" -q -r 100 -o "Z:$work/out/tool-%d.png" "Z:$document"
  check "its $linux_pages page(s) have the Linux build's pixels" same_pages tool png
fi
path_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
if [ -f "$unix_folder/nerix-render.exe" ]; then
  # A new console finds the tool by name: the installer put its folder on the
  # machine's PATH (a new Wine process reads it from the registry).
  check "nerix-render is found by name in a new console" logged "$work/by-name.out" \
    "$NERIX_WINE" cmd /c nerix-render --version
  check "and it is the installed one" grep -q '^nerix-render ' "$work/by-name.out"
fi
check "the install folder is on the machine's PATH once" \
  [ "$(reg_value "$path_key" Path | tr ';' '\n' | grep -cix "$(printf '%s' "$folder" | sed 's/\\/\\\\/g')")" = 1 ]

quiet "$NERIX_WINE" "$folder\\uninstall.exe" /S || fail "the silent uninstall failed: $(tail -5 "$work/wine.log")"
settle
check "the uninstaller removed the install folder" test ! -e "$unix_folder"
check "the uninstaller removed its shortcut" test ! -e "$shortcut"
check "the uninstaller removed the uninstall entry" [ -z "$(reg_value "$uninstall_key" UninstallString)" ]
check "a silent uninstall keeps the settings" [ -n "$(reg_value "$settings" ExePath)" ]
check "the uninstaller took the install folder off PATH" \
  [ "$(reg_value "$path_key" Path | tr ';' '\n' | grep -cix "$(printf '%s' "$folder" | sed 's/\\/\\\\/g')")" = 0 ]
check "and removed the App Paths entry" \
  [ -z "$(reg_value 'HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\nerix-render.exe' Path)" ]
exit $failed
