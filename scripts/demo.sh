#!/bin/sh
# Renders the bundled sample through a Nerix server and lists the pages.
#   scripts/demo.sh BUILD_DIR
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
render="$build/bin/nerix-render"
if [ ! -x "$render" ]; then
    echo "demo: $render is missing; build first (make build)" >&2
    exit 1
fi
out="$build/demo"
mkdir -p "$out"
rm -f "$out"/page-*.png
# The server keeps its settings in the registry; without a system-wide one
# (set up by an administrator) the demo uses a private one.
if [ -z "${NERIX_REGISTRY_ROOT:-}" ] && [ ! -w /var/lib/nerix/registry ]; then
    NERIX_REGISTRY_ROOT="$out/registry"
    mkdir -p "$NERIX_REGISTRY_ROOT"
    export NERIX_REGISTRY_ROOT
fi
echo "Rendering examples/sample.ps through the server at 100 dpi:"
"$render" --resolution 100 --output "$out/page-%d.png" "$here/examples/sample.ps"
echo "Pages written:"
ls -l "$out"/page-*.png
