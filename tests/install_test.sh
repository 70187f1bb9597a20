#!/bin/bash
# The operator's kit from a built tree: `cmake --install` into a scratch prefix
# gives bin/vorken, the compressed manual page share/man/man1/vorken.1.gz, the
# units in lib/systemd/system, the account's lib/sysusers.d/vorken.conf, the
# fbb kit in share/vorken/fbb, and the license, the changelog and the examples
# under share/doc/vorken/; the installed program runs, the manual page renders
# without a warning, and the Debian packages that debian/ builds (the
# debian_package test, BUILD_DIR/debian-package) hold the same files, the
# program stripped, and pass lintian --pedantic, the source package too,
# without an error or a warning where lintian is installed.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
#
# Exit status 77 (skipped) where Debian's package tools are missing or the
# package was not built.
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
for example in cron bbs; do
  diff -r "$source/examples/$example" "$doc/examples/$example" || fail "share/doc/vorken/examples/$example differs from examples/$example"
done
diff -r "$source/examples/fbb" "$prefix/share/vorken/fbb" || fail "share/vorken/fbb differs from examples/fbb"
[ -x "$prefix/share/vorken/fbb/wire-fbb.sh" ] || fail "share/vorken/fbb/wire-fbb.sh is not executable"
for unit in vorken.service vorken.timer vorken.path; do
  cmp -s "$source/examples/systemd/$unit" "$prefix/lib/systemd/system/$unit" || fail "no lib/systemd/system/$unit as shipped"
done
cmp -s "$source/debian/vorken.sysusers" "$prefix/lib/sysusers.d/vorken.conf" || fail "no lib/sysusers.d/vorken.conf"
[ ! -e "$doc/examples/systemd" ] && [ ! -e "$doc/examples/fbb" ] || fail "the units or the fbb kit are still under share/doc"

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
  rating=$(systemd-analyze security --offline=yes "$prefix/lib/systemd/system/vorken.service" 2>&1)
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

# ---- The Debian packages ------------------------------------------------------

packages=$build/debian-package
deb=$(ls "$packages"/vorken_*_*.deb 2> /dev/null | head -n 1)
[ -n "$deb" ] || skip "no Debian package in $packages: the debian_package test did not build one"
[ "$(dpkg-deb -f "$deb" Package)" = vorken ] || fail "the package is not named vorken"

listing=$(dpkg -c "$deb") || fail "dpkg -c cannot read $deb"
echo "$listing"
echo "$listing" | grep -qE '^-rwx.* \./usr/bin/vorken$' || fail "the package has no executable /usr/bin/vorken"
echo "$listing" | grep -qE '^-rwx.* \./usr/share/vorken/fbb/wire-fbb.sh$' || fail "the package has no executable wire-fbb.sh"
for path in usr/share/man/man1/vorken.1.gz usr/share/doc/vorken/copyright usr/share/doc/vorken/changelog.gz \
            lib/systemd/system/vorken.service lib/systemd/system/vorken.timer lib/systemd/system/vorken.path \
            usr/lib/sysusers.d/vorken.conf usr/share/doc/vorken/examples/cron/vorken.cron \
            usr/share/doc/vorken/examples/bbs/VORKEN.CFG usr/share/vorken/fbb/fbb.service; do
  echo "$listing" | grep -qE "^-.* \./$path\$" || fail "the package has no /$path"
done
echo "$listing" | grep -qE ' \./usr/share/doc/vorken/examples/(systemd|fbb)' && fail "the package keeps the units or the fbb kit under /usr/share/doc"
# The account is made at installation, the units are installed but not
# enabled or started (check.sh of service_boot installs the package in a
# booted root and looks).
dpkg-deb -I "$deb" postinst | grep -q 'systemd-sysusers .*vorken.conf' || fail "the package's postinst makes no account"
dpkg-deb -I "$deb" postinst | grep -qE 'systemctl .*start|deb-systemd-invoke start' && fail "the package's postinst starts a unit"

# The packed program carries no debugging sections: it was stripped.
unpacked=$root/unpacked
dpkg-deb -x "$deb" "$unpacked" || fail "dpkg-deb -x cannot unpack $deb"
if command -v readelf > /dev/null; then
  readelf -S "$unpacked/usr/bin/vorken" | grep -qE '\.(debug_|symtab)' && fail "the packed vorken is not stripped"
fi

# Debian's own check of the binary and the source package: every tag, no
# error and no warning.
changes=$(ls "$packages"/vorken_*.changes | head -n 1)
if command -v lintian > /dev/null; then
  tags=$(lintian -I -E --pedantic --fail-on error,warning "$changes" 2>&1)
  status=$?
  echo "lintian -I -E --pedantic $(basename "$changes"):"
  echo "${tags:-no tags}"
  echo "$tags" | grep -qE '^[EW]: ' && fail "lintian reports an error or a warning"
  [ $status -eq 0 ] || fail "lintian ended with status $status"
else
  echo "lintian is not installed: the packages are not checked by lintian"
fi

echo "PASSED: installed tree, manual page and Debian packages $(cd "$packages" && ls *.deb *.dsc | tr '\n' ' ')"
