#!/bin/bash
# Runs one piece of the Windows build under Wine for ctest.
#   run_wine.sh --make-prefix | --end-prefix
#   run_wine.sh [--display] [--relay] [--reference DOCUMENT DPI] SCENARIO [CASE]
#   run_wine.sh --tables GROUP
# Environment from CMake: NERIX_WINE, NERIX_WINESERVER, NERIX_XVFB, NERIX_GS,
# NERIX_WINDOWS_BIN, NERIX_WINE_WORK, WINEPREFIX.
#
# --reference renders DOCUMENT with Linux gs (ppmraw at DPI, US Letter where
# the document sets no size, as Ghostscript's Windows DLL has no paper
# configuration) into reference-N.ppm of the scenario's folder, and tells the
# driver the document and the resolution.
#
# The prefix gets one X server (Xvfb) for the whole run, made and ended with
# it: Wine starts the desktop process of the prefix from whichever program
# first needs one, and a desktop started without a display leaves every later
# window of the run without one.
set -u

fail() { echo "wine test: $*" >&2; exit 1; }

[ -n "${NERIX_WINE:-}" ] && [ -x "$NERIX_WINE" ] ||
  fail "wine is not installed (apt-get install wine wine32:i386); these tests cannot run without it"
[ -n "${NERIX_WINESERVER:-}" ] && [ -x "$NERIX_WINESERVER" ] || fail "wineserver is not installed"

export WINEDEBUG=${NERIX_WINEDEBUG:--all} WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's own processes outlive a test; keep them off ctest's pipes.
quiet() { "$@" </dev/null >>"$WINEPREFIX.log" 2>&1; }

case "$1" in
--make-prefix)
  [ -n "${NERIX_XVFB:-}" ] && [ -x "$NERIX_XVFB" ] || fail "Xvfb is not installed (apt-get install xvfb)"
  "$NERIX_WINESERVER" -k >/dev/null 2>&1
  [ -f "$WINEPREFIX.xvfb" ] && kill "$(cat "$WINEPREFIX.xvfb")" 2>/dev/null
  rm -rf "$WINEPREFIX" "$WINEPREFIX.log" "$WINEPREFIX.display" "$WINEPREFIX.xvfb"
  mkdir -p "$WINEPREFIX"
  setsid "$NERIX_XVFB" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WINEPREFIX.display" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$WINEPREFIX.xvfb"
  for _ in $(seq 1 100); do [ -s "$WINEPREFIX.display" ] && break; sleep 0.1; done
  [ -s "$WINEPREFIX.display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$WINEPREFIX.display")"
  quiet "$NERIX_WINESERVER" -p || fail "wineserver -p failed: $(cat "$WINEPREFIX.log")"
  quiet "$NERIX_WINE" wineboot -i || fail "wineboot -i failed: $(cat "$WINEPREFIX.log")"
  # Relay tracing, where a test turns it on, shows only these calls.
  quiet "$NERIX_WINE" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
    /d 'KERNEL32.Beep;KERNEL32.GetModuleFileNameA' /f || fail "reg add failed: $(cat "$WINEPREFIX.log")"
  # A program that crashes outside any handler gets a backtrace on standard
  # error, not a crash dialog that would wait on the run's display.
  quiet "$NERIX_WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
  # Wine draws the caption itself when no window manager runs (as under Xvfb).
  quiet "$NERIX_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
  echo "wine prefix ready in $WINEPREFIX"
  exit 0 ;;
--end-prefix)
  "$NERIX_WINESERVER" -k >/dev/null 2>&1
  [ -f "$WINEPREFIX.xvfb" ] && kill "$(cat "$WINEPREFIX.xvfb")" 2>/dev/null
  rm -f "$WINEPREFIX.xvfb" "$WINEPREFIX.display"
  echo "wineserver and Xvfb ended"
  exit 0 ;;
esac

# render NAME DPI COMMAND: COMMAND writes a PostScript document to $OUT; the
# Linux build's nerix-render and, under Wine, wine_render.exe with nerix.exe
# and Ghostscript's DLL render it, and every page must have the same pixels.
# The document gets a fixed page size, as the two interpreters' default paper
# differs (A4 from Debian's paper configuration, US Letter in the DLL).
render_document() {
  local name=$1 dpi=$2 command=$3 page
  [ -x "$NERIX_LINUX_BIN/nerix-render" ] || fail "the Linux build's nerix-render is missing in $NERIX_LINUX_BIN"
  [ -n "${NERIX_COMPARE:-}" ] && [ -x "$NERIX_COMPARE" ] || fail "ImageMagick's compare is not installed (apt-get install imagemagick)"
  OUT=$work/generated.ps bash -c "$command" || fail "$name: the document could not be made"
  { head -n 1 "$work/generated.ps"; echo '<< /PageSize [612 792] >> setpagedevice'; tail -n +2 "$work/generated.ps"; } \
    >"$work/document.ps"
  "$NERIX_LINUX_BIN/nerix-render" --resolution "$dpi" --output "$work/linux-%d.png" "$work/document.ps" \
    </dev/null >"$work/linux.out" 2>&1 || fail "$name: the Linux nerix-render failed: $(cat "$work/linux.out")"
  mkdir -p "$work/server"
  cp "$NERIX_WINDOWS_BIN/nerix.exe" "$NERIX_WINDOWS_BIN/realgs/gsdll32.dll" "$work/server/"
  "$NERIX_WINE" "$NERIX_WINDOWS_BIN/wine_render.exe" "Z:$work/server/nerix.exe" "$dpi" "Z:$work/document.ps" \
    "Z:$work/wine" </dev/null >"$work/wine.out" 2>&1 || fail "$name: wine_render.exe failed: $(cat "$work/wine.out")"
  local failed=0 linux_pages wine_pages differing
  if cmp -s "$work/linux.out" <(grep -v '^wine_render: ' "$work/wine.out"); then
    echo "ok: $name: the interpreter's text is the same"
  else
    echo "FAILED: $name: the interpreter's text differs (linux.out, wine.out)"; failed=1
  fi
  linux_pages=$(find "$work" -maxdepth 1 -name 'linux-*.png' | wc -l)
  wine_pages=$(find "$work" -maxdepth 1 -name 'wine-*.ppm' | wc -l)
  if [ "$linux_pages" -gt 0 ] && [ "$linux_pages" = "$wine_pages" ]; then
    echo "ok: $name: $wine_pages page(s) under Wine, as many as on Linux"
  else
    echo "FAILED: $name: $wine_pages page(s) under Wine, $linux_pages on Linux"; failed=1
  fi
  for ((page = 1; page <= linux_pages; ++page)); do
    # AE: the number of pixels that differ at all.
    differing=$("$NERIX_COMPARE" -metric AE "$work/linux-$page.png" "$work/wine-$page.ppm" null: 2>&1)
    if [ "$differing" = 0 ]; then
      echo "ok: $name: page $page has the Linux build's pixels"
    else
      echo "FAILED: $name: page $page: $differing"; failed=1
    fi
  done
  return $failed
}

display=0 relay=0 tables=0 reference=
while [ $# -gt 0 ]; do
  case "$1" in
  --display) display=1; shift ;;
  --relay) relay=1; shift ;;
  --tables) tables=1; shift ;;
  --reference) reference=$2 resolution=$3; shift 3 ;;
  *) break ;;
  esac
done
scenario=$1; shift
[ -d "$WINEPREFIX/drive_c" ] && [ -s "$WINEPREFIX.display" ] ||
  fail "no Wine prefix at $WINEPREFIX (the wine_prefix_setup test makes it)"
export DISPLAY=":$(head -1 "$WINEPREFIX.display")"
[ -f "$NERIX_WINDOWS_BIN/nerix.exe" ] && [ -f "$NERIX_WINDOWS_BIN/wine_driver.exe" ] ||
  fail "the Windows build is missing in $NERIX_WINDOWS_BIN: run 'make windows' (or point NERIX_WINDOWS_BUILD_DIR at a Windows build with tests on)"

work="$NERIX_WINE_WORK/$([ $tables = 1 ] && echo tables-)$scenario${1:+-$1}"
rm -rf "$work"
mkdir -p "$work"
cd "$work" || fail "cannot enter $work"
case "$scenario" in
gs-* | render)
  [ -f "$NERIX_WINDOWS_BIN/realgs/gsdll32.dll" ] ||
    fail "Ghostscript's DLL is missing in $NERIX_WINDOWS_BIN/realgs: 'make windows' builds it (scripts/build-gsdll.sh)" ;;
esac
if [ -n "$reference" ]; then
  [ -n "${NERIX_GS:-}" ] && [ -x "$NERIX_GS" ] || fail "gs is not installed (apt-get install ghostscript)"
  "$NERIX_GS" -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r"$resolution" -sPAPERSIZE=letter \
    -sOutputFile="$work/reference-%d.ppm" "$reference" </dev/null >"$work/reference.out" 2>&1 ||
    fail "Linux gs could not render $reference: $(cat "$work/reference.out")"
  export NERIX_WINE_DOCUMENT=$reference NERIX_WINE_RESOLUTION=$resolution
fi

if [ "$scenario" = render ]; then
  render_document "$@"
  exit $?
fi

driver=("$NERIX_WINE" "$NERIX_WINDOWS_BIN/wine_driver.exe" "$scenario" "$NERIX_WINDOWS_BIN" "$@")
# --tables: SCENARIO is a group of the Win32 case tables (tests/win32).
[ $tables = 1 ] && driver=("$NERIX_WINE" "$NERIX_WINDOWS_BIN/win32_tables.exe" "$scenario")
if [ $relay = 1 ]; then
  export NERIX_WINE_RELAY_LOG="$work/relay.log"
  export WINEDEBUG=+relay
fi
if [ $display = 1 ]; then
  kill -0 "$(cat "$WINEPREFIX.xvfb" 2>/dev/null)" 2>/dev/null || fail "the run's Xvfb is not running"
fi
if [ $relay = 1 ]; then
  "${driver[@]}" </dev/null >"$work/driver.out" 2>"$work/relay.log"
else
  "${driver[@]}" </dev/null >"$work/driver.out" 2>"$work/driver.err"
fi
status=$?
cat "$work/driver.out"
[ -s "$work/driver.err" ] && sed 's/^/stderr: /' "$work/driver.err" | head -50
exit $status
