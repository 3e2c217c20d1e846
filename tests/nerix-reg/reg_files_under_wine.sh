#!/bin/bash
# nerix-reg's .reg files against Windows' own reader and writer, as Wine has
# them: a tree imported from a hand-written file and exported by nerix-reg is
# imported by Wine's reg.exe, exported again by it, and imported by nerix-reg
# into an empty store. Both exports must be the same bytes, and the last store
# must hold the tree of the first.
#   reg_files_under_wine.sh NERIX_REG
# Environment from CMake as for the other Wine tests: NERIX_WINE,
# NERIX_WINE_WORK, WINEPREFIX (made by the wine_prefix_setup test).
set -u

fail() { echo "reg files under wine: $*" >&2; exit 1; }

reg=$1
[ -n "${NERIX_WINE:-}" ] && [ -x "$NERIX_WINE" ] ||
  fail "wine is not installed (apt-get install wine wine32:i386); this test cannot run without it"
[ -d "$WINEPREFIX/drive_c" ] || fail "no Wine prefix at $WINEPREFIX (the wine_prefix_setup test makes it)"
export WINEDEBUG=${NERIX_WINEDEBUG:--all} WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="

work="$NERIX_WINE_WORK/reg-files"
rm -rf "$work"
mkdir -p "$work/first" "$work/second"
cd "$work" || fail "cannot enter $work"

# A key of its own, so that the prefix's product key, which other tests use,
# is left alone.
key='HKLM\Software\Velmora\Nerix-reg-files'
wine_reg() { "$NERIX_WINE" reg "$@" </dev/null >>wine.log 2>&1; }
trap 'wine_reg delete "$key" /f' EXIT

cat >hand.reg <<'EOF'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Velmora\Nerix-reg-files]
@="the default"
"name with blanks"="say \"hi\" C:\\Program Files\\"
"empty"=""
"zero"=dword:00000000
"ones"=dword:ffffffff
"Grüße"="été €"
"expand"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00
"multi"=hex(7):61,00,00,00,62,00,20,00,63,00,00,00,00,00
"qword"=hex(b):01,02,03,04,05,06,07,08
"none"=hex(0):
"blob"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,2f,30
"empty blob"=hex:
"own type"=hex(12345):7f

[HKEY_LOCAL_MACHINE\Software\Velmora\Nerix-reg-files\Sub key\a/b]
"deep"="4"

[HKEY_LOCAL_MACHINE\Software\Velmora\Nerix-reg-files\[brackets]]
EOF

NERIX_REGISTRY_ROOT=$work/first "$reg" import hand.reg >/dev/null || fail "nerix-reg import of hand.reg failed"
NERIX_REGISTRY_ROOT=$work/first "$reg" export "$key" ours.reg >/dev/null || fail "nerix-reg export failed"
wine_reg import ours.reg || fail "Wine's reg import of nerix-reg's file failed: $(cat wine.log)"
wine_reg export "$key" wines.reg /y || fail "Wine's reg export failed: $(cat wine.log)"
cmp ours.reg wines.reg || fail "nerix-reg's export and Wine's differ (ours.reg, wines.reg in $work)"
NERIX_REGISTRY_ROOT=$work/second "$reg" import wines.reg >/dev/null || fail "nerix-reg import of Wine's file failed"
NERIX_REGISTRY_ROOT=$work/first "$reg" query "$key" /s >first.txt
NERIX_REGISTRY_ROOT=$work/second "$reg" query "$key" /s >second.txt
diff first.txt second.txt || fail "the tree came back changed"
echo "nerix-reg and Wine's reg.exe wrote the same $(stat -c %s ours.reg) bytes; the tree came back whole"
