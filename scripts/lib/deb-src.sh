# Sourced by the scripts that build Windows libraries from Debian's sources
# (scripts/build-gsdll.sh, scripts/build-mingw-libs.sh).
# ensure_deb_src PACKAGE: apt-get source needs a deb-src entry; without one
# for PACKAGE, one is added for every deb entry of the machine's own sources
# (as root only), so that the same mirror serves the sources. The caller
# defines fail().
have_deb_src() { [[ $(apt-cache showsrc "$1" 2>/dev/null) == *"Package: "* ]]; }

ensure_deb_src() {
  have_deb_src "$1" && return 0
  local list=/etc/apt/sources.list.d/nerix-deb-src.sources legacy=/etc/apt/sources.list.d/nerix-deb-src.list file
  [ "$(id -u)" -eq 0 ] || fail "apt has no deb-src entry; as root this script adds one (or add one yourself and run apt-get update)"
  : >"$list.new"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && [ "$file" != "$list" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && /debian/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$file" >>"$list.new"
  done
  mv "$list.new" "$list"
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' >"$legacy" || true
  [ -s "$list" ] || rm -f "$list"
  [ -s "$legacy" ] || rm -f "$legacy"
  apt-get -o DPkg::Lock::Timeout=900 update -q >/dev/null || fail "apt-get update failed"
  have_deb_src "$1" || fail "apt still has no source of $1 after adding deb-src entries"
}
