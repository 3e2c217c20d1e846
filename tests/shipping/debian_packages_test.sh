#!/usr/bin/env bash
# debian_packages_test.sh SOURCE-TREE DOCUMENT C-PROGRAM
#
# Builds the Debian packages from a clean copy of the tree (tests off: they
# have run already), checks them with lintian, extracts them into a
# throw-away root and uses what landed there: nerix-render renders DOCUMENT,
# C-PROGRAM builds through pkg-config against the -dev package and runs
# through the packaged server, the Python module imports and loads the
# packaged library. Extracting needs no root and no network; installing with
# dpkg --root would need a dpkg database with every dependency in the root.
# Skipped with a message when the package tools are missing.
set -euo pipefail
source=$(realpath "$1") document=$(realpath "$2") c_program=$(realpath "$3")
for tool in dpkg-buildpackage dh dpkg-deb; do
  if ! command -v "$tool" > /dev/null; then
    echo "SKIP: $tool is missing (scripts/setup.sh installs dpkg-dev and debhelper)"
    exit 0
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
bare() { env -i PATH=/usr/bin:/bin HOME="$work" NERIX_REGISTRY_ROOT="$work/registry" "$@"; }

echo "== build the packages"
started=$(date +%s)
DEB_BUILD_OPTIONS=nocheck "$source/packaging/build-deb.sh" "$source" "$work/debs" > "$work/build-deb.txt" ||
  { cat "$work/build-deb.txt"; fail "the package build failed"; }
echo "built in $(($(date +%s) - started)) s"
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
declare -A holds=(
  [nerix_${version}_$arch]="usr/bin/nerix usr/bin/nerix-render usr/bin/nerix-reg usr/bin/nerix-batch
      usr/share/man/man1/nerix.1.gz usr/share/man/man1/nerix-render.1.gz usr/share/man/man1/nerix-reg.1.gz
      usr/share/man/man1/nerix-batch.1.gz usr/share/bash-completion/completions/nerix-render
      usr/share/bash-completion/completions/nerix-reg usr/share/bash-completion/completions/nerix-batch"
  [libnerix-client2_${version}_$arch]="usr/lib/$multiarch/libnerix-client.so.2"
  [libnerix-client-dev_${version}_$arch]="usr/include/nerix/client.h usr/include/nerix/client_c.h
      usr/include/nerix/render.h usr/include/nerix/render_c.h usr/include/nerix/api.h
      usr/lib/$multiarch/libnerix-client.so usr/lib/$multiarch/pkgconfig/nerix-client.pc
      usr/lib/$multiarch/cmake/nerix/nerixConfig.cmake"
  [python3-nerix_${version}_all]="usr/lib/python3/dist-packages/nerix/__init__.py
      usr/lib/python3/dist-packages/nerix/dask.py usr/lib/python3/dist-packages/nerix_client.py"
)
root=$work/root
for package in "${!holds[@]}"; do
  deb=$work/debs/$package.deb
  [[ -f $deb ]] || fail "no $package.deb among: $(ls "$work/debs")"
  mkdir -p "$work/contents/$package"
  dpkg-deb -x "$deb" "$work/contents/$package"
  for file in ${holds[$package]}; do
    [[ -e $work/contents/$package/$file || -L $work/contents/$package/$file ]] || fail "$package.deb lacks $file"
  done
  dpkg-deb -x "$deb" "$root"
done
# The library's runtime files are in the library package only, its link in -dev.
[[ -z $(find "$work/contents/libnerix-client2_${version}_$arch" -name '*.so' -o -name '*.a') ]] ||
  fail "libnerix-client2 holds development files"
[[ -z $(find "$root" -name '*.a') ]] || fail "archives packaged: $(find "$root" -name '*.a')"

echo "== dependencies"
depends() { dpkg-deb -f "$work/debs/$1.deb" Depends; }
[[ $(depends "nerix_${version}_$arch") == *libgs10* ]] || fail "nerix does not depend on libgs10, which its server loads"
[[ $(depends "libnerix-client2_${version}_$arch") == *"nerix (= $version)"* ]] ||
  fail "libnerix-client2 does not depend on the server it starts"
[[ $(depends "python3-nerix_${version}_all") == *python3* && $(depends "python3-nerix_${version}_all") == *libnerix-client2* ]] ||
  fail "python3-nerix depends on $(depends "python3-nerix_${version}_all")"
[[ -n $(dpkg-deb -I "$work/debs/libnerix-client2_${version}_$arch.deb" symbols) ]] || fail "libnerix-client2 has no symbols file"

if command -v lintian > /dev/null; then
  echo "== lintian"
  # Root is refused unless allowed; a package build needs no privilege to check.
  lintian --allow-root --fail-on error,warning "$work/debs/nerix_${version}_$arch.changes" > "$work/lintian.txt" 2>&1 ||
    { cat "$work/lintian.txt"; fail "lintian reports errors or warnings (or explain them in debian/*lintian-overrides)"; }
  cat "$work/lintian.txt"
else
  echo "SKIP: lintian is not installed; the packages are not checked by it"
fi

echo "== a purge removes the settings store, a removal keeps it"
dpkg-deb -e "$work/debs/nerix_${version}_$arch.deb" "$work/control"
[[ -x $work/control/postrm ]] || fail "nerix.deb has no postrm"
store=$work/dpkg-root/var/lib/nerix/registry
mkdir -p "$store/Software/Velmora/Nerix"
echo value > "$store/Software/Velmora/Nerix/ExePath"
DPKG_ROOT=$work/dpkg-root sh "$work/control/postrm" remove || fail "postrm remove failed"
[[ -e $store/Software/Velmora/Nerix/ExePath ]] || fail "a removal took the settings store"
DPKG_ROOT=$work/dpkg-root sh "$work/control/postrm" purge || fail "postrm purge failed"
[[ ! -e $work/dpkg-root/var/lib/nerix ]] || fail "a purge left $(find "$work/dpkg-root/var/lib/nerix")"

echo "== nerix-batch without python3-nerix names the package"
dpkg-deb -x "$work/debs/nerix_${version}_$arch.deb" "$work/alone"
status=0
bare "$work/alone/usr/bin/nerix-batch" --help > "$work/alone.txt" 2>&1 || status=$?
[[ $status == 2 ]] || { cat "$work/alone.txt"; fail "nerix-batch without python3-nerix exits $status, not 2"; }
grep -q "install python3-nerix" "$work/alone.txt" || fail "nerix-batch says: $(cat "$work/alone.txt")"
grep -q Traceback "$work/alone.txt" && fail "nerix-batch prints a traceback: $(cat "$work/alone.txt")"

echo "== nerix-render from the extracted tree renders the document"
mkdir "$work/pages"
bare "$root/usr/bin/nerix-render" -q -r 36 -o "$work/pages/page-%d.png" "$document" > "$work/render.txt" 2>&1 ||
  { cat "$work/render.txt"; fail "the packaged nerix-render failed"; }
[[ $(ls "$work/pages") == $'page-1.png\npage-2.png\npage-3.png' ]] || fail "pages written: $(ls "$work/pages")"
size=$(python3 -c 'import struct, sys; print("%dx%d" % struct.unpack(">II", open(sys.argv[1], "rb").read()[16:24]))' \
       "$work/pages/page-1.png")
[[ $size == 298x421 ]] || fail "page 1 is $size pixels, not 298x421"

echo "== a C program builds with pkg-config against the -dev package"
export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig
# Installed, its paths are the system's own, which pkg-config leaves out.
cflags=$(pkg-config --cflags nerix-client)
[[ -z ${cflags// /} ]] || fail "pkg-config --cflags prints '$cflags' for the packaged library under /usr"
# Extracted, the tree is a root of its own.
export PKG_CONFIG_SYSROOT_DIR=$root
libdir=$(pkg-config --variable=libdir nerix-client)
[[ $(realpath "$libdir") == "$root/usr/lib/$multiarch" ]] || fail "pkg-config's libdir is $libdir"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$work/page_count_c" "$c_program" $(pkg-config --cflags --libs nerix-client) \
   -Wl,-rpath,"$libdir" || fail "the C program does not build against the -dev package"
# Every public header stands on what the -dev package holds.
# shellcheck disable=SC2046
for header in client_c.h render_c.h; do
  printf '#include <nerix/%s>\nint main(void) { return 0; }\n' "$header" |
    cc -std=c99 -fsyntax-only -x c - $(pkg-config --cflags nerix-client) || fail "nerix/$header does not compile"
done
for header in client.h render.h; do
  printf '#include <nerix/%s>\nint main() { return 0; }\n' "$header" |
    c++ -std=c++20 -fsyntax-only -x c++ - $(pkg-config --cflags nerix-client) || fail "nerix/$header does not compile"
done
bare "$work/page_count_c" "$document" > "$work/c.txt" 2>&1 || { cat "$work/c.txt"; fail "the C program failed"; }
grep -qx "server: $root/usr/bin/nerix" "$work/c.txt" || fail "not the packaged server: $(cat "$work/c.txt")"
grep -qx "pages: 3" "$work/c.txt" || fail "not three pages: $(cat "$work/c.txt")"

echo "== the Python package imports from the extracted dist-packages and renders"
# The loader finds the library by its soname; in the extracted tree that is
# LD_LIBRARY_PATH's job, as ld.so.cache's once installed.
python_in_root() {
  bare PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$root/usr/lib/$multiarch" "$@"
}
python_in_root python3 -B -c 'import nerix' || fail "python3 -c 'import nerix' fails from the extracted package"
python_in_root python3 -B - "$root" "$document" > "$work/python.txt" 2>&1 <<'PYTHON' ||
import sys, nerix, nerix_client
root, document = sys.argv[1:]
for module in (nerix, nerix_client):
    assert module.__file__.startswith(root + "/usr/lib/python3/dist-packages/"), module.__file__
assert nerix.find_server() == nerix_client.find_server() == root + "/usr/bin/nerix", nerix.find_server()
pages = nerix.render_document(document, dpi=20)
assert [page.number for page in pages] == [1, 2, 3], pages
assert all(page.data.startswith(b"\x89PNG") for page in pages)
PYTHON
  { cat "$work/python.txt"; fail "the Python package does not load the packaged library or render"; }
python_in_root "$root/usr/bin/nerix-batch" --help > "$work/batch.txt" 2>&1 ||
  { cat "$work/batch.txt"; fail "the packaged nerix-batch does not start"; }
echo PASS
