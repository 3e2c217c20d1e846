#!/bin/bash
# The Windows installer under Wine, in a fresh prefix of its own: its pages
# as a user steps through them (the licence first, then the folder); a silent
# install into a folder given with /D=, the path that setup mode records, the
# uninstall entry and the shortcut; the licence texts, notices and source
# offer, the documents and the C example; a version block on every program
# and DLL; a C program compiled against nothing but the installed header and
# import library renders pages through the installed DLL and server, and one
# of the render engine's C interface renders a PDF, as does the installed C
# example; the installed nerix-render.exe renders with no other folder on
# PATH; a second install without /D= replaces the first in place; a silent
# uninstall removes every installed file and keeps the settings; a first
# install without /D= goes into Program Files. Pages are compared with the
# Linux build's nerix-render, pixel for pixel.
#
#   installer_test.sh [win32|win64]
#
# win32 (the default) makes a 32-bit prefix, where the installer puts the
# 32-bit build in place; win64 a 64-bit prefix, where it must put the 64-bit
# one (gsdll64.dll, x86-64 images, the settings in the 64-bit registry view,
# a C program built for x86-64).
#
# Environment from CMake: NERIX_WINE, NERIX_WINESERVER, NERIX_XVFB, NERIX_COMPARE,
# NERIX_LINUX_BIN, NERIX_WINDOWS_BUILD, NERIX_MINGW_GCC, NERIX_MINGW64_GCC
# (win64), NERIX_SOURCE_DIR, NERIX_INSTALLER_WORK (this test's folder; its
# prefix is made anew inside).
set -u

source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"

architecture=${1:-win32}
case $architecture in
  win32) gsdll=gsdll32.dll image_format=pei-i386 ;;
  win64) gsdll=gsdll64.dll image_format=pei-x86-64 NERIX_MINGW_GCC=${NERIX_MINGW64_GCC:-} ;;
  *) fail "usage: $0 [win32|win64]" ;;
esac
NERIX_MINGW_OBJDUMP=${NERIX_MINGW_GCC%-gcc}-objdump
require_programs NERIX_WINE NERIX_WINESERVER NERIX_COMPARE NERIX_MINGW_GCC NERIX_MINGW_OBJDUMP
installer=$(ls "$NERIX_WINDOWS_BUILD"/nerix-*-setup.exe 2>/dev/null | head -1)
[ -f "$installer" ] || fail "no installer in $NERIX_WINDOWS_BUILD: 'make windows' builds it"
[ -x "$NERIX_LINUX_BIN/nerix-render" ] || fail "the Linux build's nerix-render is missing in $NERIX_LINUX_BIN"

[ -n "${NERIX_XVFB:-}" ] && [ -x "$NERIX_XVFB" ] || fail "NERIX_XVFB is not set to Xvfb (scripts/setup.sh installs it)"

work=$NERIX_INSTALLER_WORK
export WINEPREFIX=$work/prefix WINEARCH=$architecture WINEDEBUG=${NERIX_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
# WINEPATH is the test's to set.
unset WINEPATH
"$NERIX_WINESERVER" -k >/dev/null 2>&1
rm -rf "$work"
mkdir -p "$work/out"
# The installer's pages need a display, and the prefix's desktop process,
# started by wineboot, keeps the one it was started with: an X server of the
# test's own from the start. It and every process of the prefix end with the
# test, whatever happened.
setsid "$NERIX_XVFB" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
trap '"$NERIX_WINESERVER" -k >/dev/null 2>&1; kill $xvfb 2>/dev/null' EXIT
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
# Wine's own processes outlive a command; keep them off ctest's pipes.
quiet() { "$@" </dev/null >>"$work/wine.log" 2>&1; }
quiet "$NERIX_WINE" wineboot -i || fail "wineboot -i failed: $(tail -5 "$work/wine.log")"
# No window manager runs: Wine draws the captions itself.
quiet "$NERIX_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
# The uninstaller copies itself away and returns at once; waiting for the
# prefix's last process is waiting for it.
settle() { "$NERIX_WINESERVER" -w; }
logged() {  # logged FILE COMMAND...: the command's output into FILE
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1 || { sed 's/^/  /' "$log"; return 1; }
}
reg_value() {  # reg_value KEY NAME [/reg:32|/reg:64]: the value's data as reg query prints it
  "$NERIX_WINE" reg query "$1" /v "$2" ${3:-} 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# The pages, as a user steps through them: the licence first, then the
# folder, which on 64-bit Windows is the 64-bit Program Files; cancelled.
"$NERIX_MINGW_GCC" -std=c99 -Wall -Wextra -Werror -O2 "$NERIX_SOURCE_DIR/tests/wine/installer_pages.c" \
  -o "$work/installer_pages.exe" >"$work/compile-pages.log" 2>&1 ||
  fail "the page walker does not build: $(cat "$work/compile-pages.log")"
version=${installer##*/nerix-}
version=${version%-setup.exe}
timeout 120 "$NERIX_WINE" "$work/installer_pages.exe" "Z:${installer//\//\\}" </dev/null >"$work/pages.out" 2>"$work/pages.err"
pages=$(tr -d '\r' <"$work/pages.out")
check "the first page shows the licence, the AGPL's text included" \
  [ "$(sed -n 's/^license: //p' <<<"$pages")" = "Nerix $version|yes" ]
check "the next page offers C:\\Program Files\\Nerix" [ "$(sed -n 's/^folder: //p' <<<"$pages")" = 'C:\Program Files\Nerix' ]
check "cancelled there, the installer ends and installs nothing" \
  bash -c "grep -q '^ended: ' <<<'$pages' && [ ! -e '$WINEPREFIX/drive_c/Program Files/Nerix' ]"

if [ $architecture = win64 ]; then
  # Settings a 32-bit build left in the 32-bit registry view, which the
  # 64-bit build must take along (the values change no page).
  quiet "$NERIX_WINE" reg add 'HKLM\Software\Velmora\Nerix' /v Acrobat-PDF-1.3 /t REG_DWORD /d 1 /f /reg:32
  quiet "$NERIX_WINE" reg add 'HKLM\Software\Velmora\Nerix' /v arg.2 /t REG_SZ /d -dQUIET /f /reg:32
fi

folder='C:\Nerix'
unix_folder=$WINEPREFIX/drive_c/Nerix
quiet "$NERIX_WINE" "$installer" /S "/D=$folder" || fail "the silent install failed: $(tail -5 "$work/wine.log")"
settle

# What the installer puts in place; the licence folders are one per component.
licenses=(LICENSE.txt THIRD-PARTY-NOTICES.txt SOURCE-OFFER.txt ghostscript/LICENSE ghostscript/COPYING
          ghostscript/DroidSansFallback.NOTICE ghostscript/copyright jbig2dec/LICENSE freetype/FTL.TXT
          lcms2/COPYING openjpeg/LICENSE libjpeg-turbo/LICENSE.md libjpeg-turbo/README.ijg libpng/LICENSE
          zlib/LICENSE libtiff/LICENSE.md mingw-w64/copyright gcc/copyright)
installed=(nerix.exe $gsdll nerix-client.dll uninstall.exe include/nerix/client_c.h include/nerix/api.h
           lib/libnerix-client.dll.a lib/nerix-client.def doc/README.md doc/protocol.md doc/wine.md
           examples/render_pages.c "${licenses[@]/#/licenses/}")
binaries=(nerix.exe $gsdll nerix-client.dll)
if [ -f "$NERIX_WINDOWS_BUILD/bin/nerix-render.exe" ]; then
  installed+=(nerix-render.exe)
  binaries+=(nerix-render.exe)
fi
all_installed() {  # all_installed FOLDER: every file of the list, or the first one missing
  local file
  for file in "${installed[@]}"; do [ -f "$1/$file" ] || { echo "  $file is missing"; return 1; }; done
}
check "installed all ${#installed[@]} files, licences, documents and example included" all_installed "$unix_folder"
other_gsdll=gsdll32.dll
[ $gsdll = gsdll32.dll ] && other_gsdll=gsdll64.dll
check "no $other_gsdll beside them" test ! -e "$unix_folder/$other_gsdll"
for file in "${binaries[@]}"; do
  check "$file is a $image_format image" bash -c "'$NERIX_MINGW_OBJDUMP' -f '$unix_folder/$file' | grep -q 'format $image_format\$'"
done
# The version block's key, as the resource holds it (UTF-16).
has_version_block() { grep -qaP 'V\x00S\x00_\x00V\x00E\x00R\x00S\x00I\x00O\x00N\x00_\x00I\x00N\x00F\x00O' "$1"; }
for file in "${binaries[@]}" uninstall.exe; do check "$file has a version block" has_version_block "$unix_folder/$file"; done
check "the installer has a version block" has_version_block "$installer"
for file in nerix.exe nerix-render.exe; do
  [ -f "$unix_folder/$file" ] &&
    check "$file has a manifest that runs it as its invoker" grep -qa 'level="asInvoker"' "$unix_folder/$file"
done
check "the notices name every component's Debian source version" \
  bash -c "grep -q '^  Ghostscript  *ghostscript 10\.' '$unix_folder/licenses/THIRD-PARTY-NOTICES.txt' &&
           grep -q '^  libtiff  *tiff 4\.' '$unix_folder/licenses/THIRD-PARTY-NOTICES.txt'"
check "the source offer names the interpreter's source package" \
  grep -q '^  ghostscript 10\.' "$unix_folder/licenses/SOURCE-OFFER.txt"
check "the licence page holds the AGPL" grep -q 'GNU AFFERO GENERAL PUBLIC LICENSE' "$unix_folder/licenses/LICENSE.txt"

settings='HKLM\Software\Velmora\Nerix'
if [ $architecture = win64 ]; then
  # The 64-bit nerix.exe keeps its settings in the 64-bit registry view; the
  # 32-bit installer's uninstall entry is in the 32-bit one.
  settings_view=/reg:64 entry_view=/reg:32
  check "the 32-bit registry view holds no ExePath" [ -z "$(reg_value "$settings" ExePath /reg:32)" ]
  check "the 32-bit build's settings are carried into the 64-bit view" \
    [ "$(reg_value "$settings" Acrobat-PDF-1.3 /reg:64)/$(reg_value "$settings" arg.2 /reg:64)" = "0x1/-dQUIET" ]
else
  settings_view= entry_view=
fi
settings_value() { reg_value "$settings" "$1" $settings_view; }
entry_value() { reg_value "$uninstall_key" "$1" $entry_view; }
check "ExePath names the installed nerix.exe" [ "$(settings_value ExePath)" = "\"$folder\\nerix.exe\"" ]
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Nerix'
check "the uninstall entry runs the installed uninstaller" \
  [ "$(entry_value UninstallString)" = "\"$folder\\uninstall.exe\"" ]
check "the uninstall entry names the publisher and its web site" \
  [ "$(entry_value Publisher)/$(entry_value URLInfoAbout)" = "Velmora/https://www.velmora.example" ]
check "the uninstall entry records the install folder" [ "$(entry_value InstallLocation)" = "$folder" ]
# The installed files take some 30 MB (gsdll alone 22 MB): the size in KiB.
estimated=$(entry_value EstimatedSize)
estimated=$(( ${estimated:-0} ))
check "the uninstall entry's size is the installed files' ($estimated KiB)" \
  [ $estimated -ge 20000 -a $estimated -le 100000 ]
shortcut=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Nerix/Nerix\ settings.lnk
check "the Start menu holds \"Nerix settings\"" test -f "$shortcut"
# The link's flags (a 32-bit word at 0x14): SLDF_RUNAS_USER is 0x2000.
runs_as_administrator() { [ $(( 0x$(od -An -tx1 -j21 -N1 "$1" | tr -d ' ') & 0x20 )) -ne 0 ]; }
check "the shortcut runs the settings dialog as administrator" runs_as_administrator "$shortcut"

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

# The installed C example, built from the install folder as its comment says.
"$NERIX_MINGW_GCC" -std=c99 -Wall -Wextra -Werror -O2 -I"$unix_folder/include" \
  "$unix_folder/examples/render_pages.c" "$unix_folder/lib/libnerix-client.dll.a" \
  -o "$work/render_pages.exe" >"$work/compile-example.log" 2>&1 ||
  fail "the installed C example does not build against the installed files: $(cat "$work/compile-example.log")"
check "the installed C example renders the document" logged "$work/example.out" \
  env WINEPATH="$folder" "$NERIX_WINE" "$work/render_pages.exe" "Z:$document" "Z:$work/out/example-%d.png" 100
check "its $linux_pages page(s) have the Linux build's pixels" same_pages example png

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

# Upgrade in place: a second install without /D= goes where the first one
# is and puts back what went missing there; nothing goes into Program Files.
program_files=("$WINEPREFIX/drive_c/Program Files/Nerix" "$WINEPREFIX/drive_c/Program Files (x86)/Nerix")
rm -f "$unix_folder/$gsdll" "$unix_folder/licenses/THIRD-PARTY-NOTICES.txt"
quiet "$NERIX_WINE" "$installer" /S || fail "the second silent install failed: $(tail -5 "$work/wine.log")"
settle
check "a second install replaces the first in place" all_installed "$unix_folder"
check "and makes no second install in Program Files" test ! -e "${program_files[0]}" -a ! -e "${program_files[1]}"
check "the entry still records the first folder" [ "$(entry_value InstallLocation)" = "$folder" ]
check "ExePath still names the first folder's nerix.exe" [ "$(settings_value ExePath)" = "\"$folder\\nerix.exe\"" ]

quiet "$NERIX_WINE" "$folder\\uninstall.exe" /S || fail "the silent uninstall failed: $(tail -5 "$work/wine.log")"
settle
check "the uninstaller removed the install folder" test ! -e "$unix_folder"
check "the uninstaller removed its shortcut" test ! -e "$shortcut"
check "the uninstaller removed the uninstall entry" [ -z "$(entry_value UninstallString)" ]
check "a silent uninstall keeps the settings" [ -n "$(settings_value ExePath)" ]
check "the uninstaller took the install folder off PATH" \
  [ "$(reg_value "$path_key" Path | tr ';' '\n' | grep -cix "$(printf '%s' "$folder" | sed 's/\\/\\\\/g')")" = 0 ]
check "and removed the App Paths entry" \
  [ -z "$(reg_value 'HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\nerix-render.exe' Path)" ]

# With no earlier install and no /D=, the build goes into the Program Files
# of its own kind: C:\Program Files on either system (the 64-bit one's, not
# Program Files (x86), on 64-bit Windows).
quiet "$NERIX_WINE" "$installer" /S || fail "the silent install into Program Files failed: $(tail -5 "$work/wine.log")"
settle
check "a first install without /D= goes into C:\\Program Files\\Nerix" all_installed "${program_files[0]}"
check "its nerix.exe is a $image_format image" \
  bash -c "'$NERIX_MINGW_OBJDUMP' -f '${program_files[0]}/nerix.exe' | grep -q 'format $image_format\$'"
quiet "$NERIX_WINE" 'C:\Program Files\Nerix\uninstall.exe' /S || fail "the second silent uninstall failed"
settle
check "whose uninstaller removes it" test ! -e "${program_files[0]}"
exit $failed
