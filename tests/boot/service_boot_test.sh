#!/bin/bash
# The shipped, hardened vorken.service under a real systemd: a minimal
# Debian root (debootstrap, made once and kept in the build directory as
# boot-root) is booted with systemd-nspawn, and check.sh runs in it as a
# service once the machine is up (see check.sh for what it checks). The root
# stays as it was made: each boot writes to a throw-away layer over it.
#
#   service_boot_test.sh BUILD_DIR SOURCE_DIR VORKEN_BINARY
#
# Exit status 77 (skipped), with the reason, where the root cannot be made
# or cannot boot here: not root, no systemd-nspawn or debootstrap, no
# Debian mirror reachable.
set -u

build=$(cd "${1:?usage: service_boot_test.sh BUILD_DIR SOURCE_DIR VORKEN_BINARY}" && pwd)
source=$(cd "${2:?usage}" && pwd)
vorken=$(cd "$(dirname "${3:?usage}")" && pwd)/$(basename "$3")
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" = 0 ] || skip "booting a root with systemd-nspawn needs root"
command -v systemd-nspawn > /dev/null || skip "systemd-nspawn is not installed (Debian package systemd-container)"
[ -x "$vorken" ] || fail "no VORKEN binary at $vorken"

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
timeout 300 systemd-nspawn --quiet --boot --directory="$cache" --volatile=overlay --register=no --keep-unit \
  --private-network --console=pipe \
  --bind-ro="$vorken:/usr/bin/vorken" --bind-ro="$source/examples:/kit" --bind-ro="$here:/check" --bind="$out:/out" \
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
echo "PASSED: the hardened service answers, takes the lease, hands over its replies and reports its own failure"
