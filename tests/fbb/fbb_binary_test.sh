#!/bin/bash
# Binary files through the real mailbox (Debian's fbb, daemon xfbbd): served
# as 7PLUS and as uuencode, whole and with PARTSIZE, by four servers
# (binary.py served), answered by VORKEN, imported by a private mailbox.
# From what the mailbox stored (binary.py check): one message per reply,
# from the server to the requester, none forged, none cut short; the 7PLUS
# lines equal the real encoder's vector parts (the piece rule's blanks
# aside); the uuencode messages rebuilt by uudecode and uudeview, each saved
# to a file of its own under its title, to the served bytes. The random
# files' seed is VORKEN_BINARY_SEED, fixed unless set.
#
#   fbb_binary_test.sh VORKEN_BINARY
#
# Exit status 77 (skipped) where the mailbox or the decoders are not installed.
set -u

vorken=${1:?usage: fbb_binary_test.sh VORKEN_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
vorken=$(cd "$(dirname "$vorken")" && pwd)/$(basename "$vorken")
. "$here/mailbox.sh"

need_mailbox
command -v python3 > /dev/null || skip "python3 is not installed"
command -v uudecode > /dev/null || skip "uudecode is not installed (Debian package sharutils)"
command -v uudeview > /dev/null || skip "uudeview is not installed (Debian package uudeview)"
[ -x "$vorken" ] || fail "no VORKEN binary at $vorken"

root=$(mktemp -d "${TMPDIR:-/tmp}/vorken-binary.XXXXXX")
trap cleanup EXIT
deadline=$((SECONDS + ${VORKEN_FBB_TIMEOUT:-240}))

set_up_mailbox

work=$root/work
mkdir -p "$work"
python3 "$here/binary.py" served "$work" "$here/../data/7plus" "${VORKEN_BINARY_SEED:-2929}" || fail "cannot write the servers"
TZ=UTC run_servers plus plus_parts uu uu_parts
cat "$work"/{plus,plus_parts,uu,uu_parts}/VORKEN.OUT > "$import"
echo "$(grep -c $'^/EX\r$' "$import") replies to import"

import_once

(cd "$here" && python3 binary.py check "$work" "$bbs/data" "$here/../data/7plus") || fail "the mailbox did not store the binary replies whole"
echo "PASSED"
