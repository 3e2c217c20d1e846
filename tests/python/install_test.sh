#!/usr/bin/env bash
# install_test.sh BUILD-TREE DOCUMENT
#
# The installed package as a user meets it: installed into a temporary
# prefix, imported with PYTHONPATH pointed at the prefix's dist-packages
# folder by a Python with a bare environment, rendering through the
# installed library and server; nerix-batch from the prefix's bin finds the
# package by itself.
set -euo pipefail
build=$1 document=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }
bare() { env -i PATH=/usr/bin:/bin HOME="$work" NERIX_REGISTRY_ROOT="$work/registry" "$@"; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
# lib/python3/dist-packages, or lib/python3.X/dist-packages in a tree
# configured for /usr/local, where Debian's Python looks for that prefix.
packages=$(find "$prefix/lib" -path '*/dist-packages/nerix/__init__.py' -printf '%h\n' | head -n 1)
packages=${packages%/nerix}
[[ -f $packages/nerix/__init__.py && -f $packages/nerix/_location.py && -x $prefix/bin/nerix-batch ]] ||
  fail "the package or nerix-batch is not where the prefix's Python looks"

bare PYTHONPATH="$packages" /usr/bin/python3 -B - "$document" "$prefix" <<'PYTHON' || fail "the installed package does not render"
import os, sys
import nerix, nerix._library
document, prefix = sys.argv[1], os.path.realpath(sys.argv[2])
assert os.path.realpath(nerix._library.library_path()).startswith(prefix + "/lib/"), nerix._library.library_path()
assert os.path.realpath(nerix.find_server()) == prefix + "/bin/nerix", nerix.find_server()
pages = nerix.render_document(document, dpi=20)
assert [page.number for page in pages] == [1, 2, 3], pages
assert all(page.data.startswith(b"\x89PNG") for page in pages)
PYTHON
bare "$prefix/bin/nerix-batch" --help > "$work/help.txt" || fail "nerix-batch does not find its package"
grep -q -- "--scheduler" "$work/help.txt" || fail "nerix-batch --help lacks --scheduler"
echo PASS
