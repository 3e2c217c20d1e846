#!/usr/bin/env bash
# build-deb.sh SOURCE-TREE OUTPUT-FOLDER [JOBS]
#
# Builds the Debian packages from a clean copy of SOURCE-TREE and leaves the
# .deb files (with the .changes and .buildinfo) in OUTPUT-FOLDER. The copy
# holds what git tracks plus the files it would track (uncommitted changes
# included), never a build tree, so the package build sees the sources as a
# fresh checkout does. Without git (an unpacked archive) it copies the tree
# less its build-* folders. DEB_BUILD_OPTIONS passes through (nocheck skips
# the tests); the build uses JOBS cores (default all).
set -euo pipefail
source=$(realpath "$1")
output=$2
jobs=${3:-$(nproc)}
fail() { echo "build-deb: $*" >&2; exit 1; }

command -v dpkg-buildpackage > /dev/null || fail "dpkg-buildpackage is missing (apt-get install dpkg-dev debhelper)"
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
project_version=$(sed -n 's/^project(Nerix VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[[ $version == "$project_version" ]] ||
  fail "debian/changelog is at $version but CMakeLists.txt at $project_version: add a changelog entry (dch -v $project_version)"

mkdir -p "$output"
output=$(realpath "$output")
# dpkg-buildpackage writes the packages beside the source folder: one folder
# of our own for both, so that nothing else lands in OUTPUT-FOLDER.
work=$output/.work
rm -rf "$work"
copy=$work/nerix-$version
mkdir -p "$copy"
if git -C "$source" rev-parse --show-toplevel > /dev/null 2>&1 &&
   [[ $(realpath "$(git -C "$source" rev-parse --show-toplevel)") == "$source" ]]; then
  # A file deleted but not yet committed is still listed: left out.
  git -C "$source" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      [[ -e $source/$file || -L $source/$file ]] && printf '%s\0' "$file"
    done | tar -C "$source" --null -T - -cf - | tar -C "$copy" -xf -
else
  tar -C "$source" --exclude='./build' --exclude='./build-*' --exclude='./.git' -cf - . | tar -C "$copy" -xf -
fi

echo "build-deb: building nerix $version in $copy (DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-})"
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$jobs"
(cd "$copy" && dpkg-buildpackage -b -us -uc) > "$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage failed; the whole log is $work/build.log"; }

rm -f "$output"/*.deb "$output"/*.changes "$output"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$output"/
mv "$work/build.log" "$output/build.log"
rm -rf "$work"
ls "$output"/*.deb
