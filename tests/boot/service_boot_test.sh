#!/bin/bash
# The Debian package and its hardened vorken.service under a real systemd: a
# minimal Debian root (debootstrap, made once and kept in the build directory
# as boot-root) is booted with systemd-nspawn, and check.sh runs in it as a
# service once the machine is up: it installs the package that the
# debian_package test built (BUILD_DIR/debian-package) and checks the account,
# the units, the service, the path unit and the round trip with Debian's
# mailbox (see check.sh). The root stays as it was made: each boot writes to a
# throw-away layer over it. The round trip waits for the mailbox's real
# minutes, so a boot takes two to three minutes.
#
#   service_boot_test.sh BUILD_DIR SOURCE_DIR
#
# Exit status 77 (skipped), with the reason, where the root cannot be made
# or cannot boot here: not root, no systemd-nspawn or debootstrap, no
# Debian mirror reachable, no package built.
set -u

build=$(cd "${1:?usage: service_boot_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" = 0 ] || skip "booting a root with systemd-nspawn needs root"
command -v systemd-nspawn > /dev/null || skip "systemd-nspawn is not installed (Debian package systemd-container)"
packages=$build/debian-package
ls "$packages"/vorken_*.deb > /dev/null 2>&1 || skip "no Debian package in $packages: the debian_package test did not build one"

# The mirror and release this machine's apt uses.
mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2> /dev/null | sed -n 's/^URIs: *\([^ ]*debian\/*\)$/\1/p' | head -n 1)
  [ -n "$uri" ] || uri=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*debian\/*\) .*/\2/p' /etc/apt/sources.list 2> /dev/null | head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

cache=$build/boot-root
exec 9> "$build/boot-root.lock"
flock 9
if [ ! -x "$cache/lib/systemd/systemd" ]; then
  command -v debootstrap > /dev/null || skip "debootstrap is not installed (Debian package debootstrap) and there is no root in $cache yet"
  url=$(mirror)
  echo "making the root $cache: debootstrap $suite from $url (once)"
  rm -rf "$cache.new"
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,fbb "$suite" "$cache.new" "$url" \
      > "$build/boot-root.log" 2>&1; then
    tail -n 5 "$build/boot-root.log"
    rm -rf "$cache.new"
    skip "debootstrap could not make a root of $suite from $url (see $build/boot-root.log)"
  fi
  mv "$cache.new" "$cache"
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/vorken-boot.XXXXXX")
trap 'rm -rf "$out"' EXIT
chmod 755 "$out"
started=$SECONDS
timeout 420 systemd-nspawn --quiet --boot --directory="$cache" --volatile=overlay --register=no --keep-unit \
  --private-network --console=pipe \
  --bind-ro="$packages:/pkg" --bind-ro="$here:/check" --bind="$out:/out" \
  --bind-ro="$here/vorken-check.service:/etc/systemd/system/vorken-check.service" \
  systemd.unit=vorken-check.service > "$out/boot.log" 2>&1 < /dev/null
status=$?
echo "booted and checked in $((SECONDS - started)) s (systemd-nspawn status $status)"
if [ ! -f "$out/check.log" ]; then
  tail -n 20 "$out/boot.log"
  skip "the root did not boot here (systemd-nspawn status $status)"
fi
cat "$out/check.log"
[ -f "$out/result" ] || { tail -n 30 "$out/boot.log"; fail "the check did not finish"; }
grep -qx PASSED "$out/result" || { cat "$out/result"; exit 1; }
echo "PASSED: the package installs the account and the units; the hardened service answers, takes the lease, hands over its replies, reports its own failure and warnings; the path unit starts it; $(cat "$out/latency" 2> /dev/null)"
