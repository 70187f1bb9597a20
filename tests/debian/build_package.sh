#!/bin/bash
# Builds the Debian source and binary packages from debian/ as a packager
# does (`dpkg-buildpackage -us -uc`), in a clean copy of the source tree so
# that neither the tree nor its parent directory gains a file, and leaves them
# in BUILD_DIR/debian-package (vorken_*.deb, .dsc, .tar.xz, .changes).
#
#   build_package.sh BUILD_DIR SOURCE_DIR
#
# Exit status 77 (skipped) where Debian's package tools are missing.
set -u
build=$(cd "${1:?usage: build_package.sh BUILD_DIR SOURCE_DIR}" && pwd)
source=$(cd "${2:?usage}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
command -v dpkg-buildpackage > /dev/null || skip "dpkg-buildpackage is not installed (Debian package dpkg-dev)"
command -v dh > /dev/null || skip "debhelper is not installed (Debian package debhelper)"

out=$build/debian-package
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version) || fail "cannot read debian/changelog"
rm -rf "$out" && mkdir -p "$out/vorken-$version"
# The source as it stands, without build trees and version control.
tar -C "$source" --exclude=./build --exclude=./.git --exclude='./build-*' -cf - . | tar -C "$out/vorken-$version" -xf - ||
  fail "cannot copy the source tree"
started=$SECONDS
(cd "$out/vorken-$version" && DEB_BUILD_OPTIONS="parallel=8" dpkg-buildpackage -us -uc > "$out/build.log" 2>&1) ||
  { tail -n 15 "$out/build.log"; fail "dpkg-buildpackage -us -uc"; }
rm -rf "$out/vorken-$version"
echo "built in $((SECONDS - started)) s:" $(cd "$out" && ls)
ls "$out"/vorken_"$version"_*.deb > /dev/null 2>&1 || fail "no .deb in $out"
echo "PASSED: dpkg-buildpackage -us -uc"
