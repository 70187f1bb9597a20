#!/bin/bash
# The operator's kit from a built tree: `cmake --install` into a scratch prefix
# gives bin/vorken, the compressed manual page share/man/man1/vorken.1.gz, and
# the license, the changelog and the examples under share/doc/vorken/; the
# installed program runs, the manual page renders without a warning, and
# `cpack -G DEB` packs the same files into a Debian package, stripped, that
# lintian passes without an error or a warning where lintian is installed.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
#
# Exit status 77 (skipped) where Debian's package tools are missing.
set -u

build=$(cd "${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
source=$(cd "${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

command -v groff > /dev/null || skip "groff is not installed (Debian package groff-base)"
command -v dpkg > /dev/null || skip "dpkg is not installed: not a Debian system"

root=$(mktemp -d "${TMPDIR:-/tmp}/vorken-install.XXXXXX")
trap 'rm -rf "$root"' EXIT

# ---- cmake --install ----------------------------------------------------------

prefix=$root/prefix
cmake --install "$build" --prefix "$prefix" > "$root/install.log" 2>&1 || { cat "$root/install.log"; fail "cmake --install"; }
[ -x "$prefix/bin/vorken" ] || fail "no bin/vorken in the installed tree"
page=$prefix/share/man/man1/vorken.1.gz
[ -f "$page" ] || fail "no share/man/man1/vorken.1.gz in the installed tree"
gzip -dc "$page" | cmp -s - "$source/docs/vorken.1" || fail "the installed manual page differs from docs/vorken.1"
doc=$prefix/share/doc/vorken
for name in copyright changelog.gz; do
  [ -s "$doc/$name" ] || fail "no share/doc/vorken/$name in the installed tree"
done
grep -qF "$(sed -n '/^Permission is hereby granted/{p;q}' "$source/LICENSE")" "$doc/copyright" ||
  fail "the copyright file does not hold the license"
for example in systemd cron bbs fbb; do
  diff -r "$source/examples/$example" "$doc/examples/$example" || fail "share/doc/vorken/examples/$example differs from examples/$example"
done

# The installed program does a run: an empty spool is a normal end.
run=$root/run
mkdir "$run"
printf 'VORKEN.IN\r\nVORKEN.OUT\r\nVORKEN.TMP\r\nFILES\\\r\nW1SRV\r\n' > "$run/VORKEN.CFG"
: > "$run/VORKEN.IN"
(cd "$run" && "$prefix/bin/vorken" > console.txt 2>&1)
status=$?
[ $status -eq 0 ] || { cat "$run/console.txt"; fail "the installed vorken ended with status $status on an empty spool"; }
grep -q 'No files to process' "$run/console.txt" || { cat "$run/console.txt"; fail "the installed vorken did not report the empty spool"; }

# ---- The service's sandbox ------------------------------------------------------

# systemd's own rating of the shipped service's exposure: 2.0 or lower.
# (service_boot runs the service under a booted systemd.)
if command -v systemd-analyze > /dev/null; then
  rating=$(systemd-analyze security --offline=yes "$doc/examples/systemd/vorken.service" 2>&1)
  score=$(echo "$rating" | sed -n 's/.*Overall exposure level for vorken.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || { echo "$rating"; fail "systemd-analyze security gave no rating for vorken.service"; }
  echo "systemd-analyze security: vorken.service $score"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { echo "$rating"; fail "vorken.service is rated $score, above 2.0"; }
else
  echo "systemd-analyze is not installed: the service's sandbox is not rated"
fi

# ---- The manual page ---------------------------------------------------------

# groff's every warning category (-ww), formatting to nothing (-z).
warnings=$(groff -man -ww -z "$source/docs/vorken.1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; fail "groff warns about the manual page"; }
if command -v man > /dev/null; then
  out=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 > "$root/page.txt")
  [ -z "$out" ] || { echo "$out"; fail "man -l warns about the manual page"; }
  for heading in NAME SYNOPSIS DESCRIPTION FILES DIAGNOSTICS 'EXIT STATUS'; do
    grep -q "^$heading" "$root/page.txt" || fail "the rendered manual page has no $heading section"
  done
fi

# ---- cpack -G DEB --------------------------------------------------------------

config=$build/CPackConfig.cmake
[ -f "$config" ] || fail "no $config: the build tree was configured without CPack"
packages=$root/packages
cpack --config "$config" -G DEB -B "$packages" > "$root/cpack.log" 2>&1 || { cat "$root/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$packages"/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$root/cpack.log"; fail "cpack made no .deb"; }
[ "$(dpkg-deb -f "$deb" Package)" = vorken ] || fail "the package is not named vorken"

listing=$(dpkg -c "$deb") || fail "dpkg -c cannot read $deb"
echo "$listing"
echo "$listing" | grep -qE '^-rwx.* \./usr/bin/vorken$' || fail "the package has no executable /usr/bin/vorken"
for path in usr/share/man/man1/vorken.1.gz usr/share/doc/vorken/copyright usr/share/doc/vorken/changelog.gz \
            usr/share/doc/vorken/examples/systemd/vorken.service usr/share/doc/vorken/examples/systemd/vorken.timer \
            usr/share/doc/vorken/examples/cron/vorken.cron usr/share/doc/vorken/examples/bbs/VORKEN.CFG \
            usr/share/doc/vorken/examples/fbb/wire-fbb.sh usr/share/doc/vorken/examples/fbb/fbb.service; do
  echo "$listing" | grep -qE "^-.* \./$path\$" || fail "the package has no /$path"
done

# The packed program carries no debugging sections: it was stripped.
unpacked=$root/unpacked
dpkg-deb -x "$deb" "$unpacked" || fail "dpkg-deb -x cannot unpack $deb"
if command -v readelf > /dev/null; then
  readelf -S "$unpacked/usr/bin/vorken" | grep -qE '\.(debug_|symtab)' && fail "the packed vorken is not stripped"
fi

# Debian's own check of the package: every tag, no error and no warning.
if command -v lintian > /dev/null; then
  tags=$(lintian -I -E --pedantic --fail-on error,warning "$deb" 2>&1)
  status=$?
  echo "lintian -I -E --pedantic:"
  echo "${tags:-no tags}"
  echo "$tags" | grep -qE '^[EW]: ' && fail "lintian reports an error or a warning"
  [ $status -eq 0 ] || fail "lintian ended with status $status"
else
  echo "lintian is not installed: the package is not checked by lintian"
fi

echo "PASSED: installed tree, manual page and Debian package $(basename "$deb")"
