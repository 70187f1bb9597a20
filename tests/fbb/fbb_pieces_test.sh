#!/bin/bash
# How the real mailbox (Debian's fbb, daemon xfbbd) reads long lines, and
# that no served text can end a reply early or forge a message as it reads
# them.
#
#   fbb_pieces_test.sh rule
#   fbb_pieces_test.sh replies VORKEN_BINARY
#
# rule: messages written by hand (pieces.py rule) go into a private mailbox
#   through its import file; what it stores shows the rule that HACKING.md
#   states: pieces of 79 bytes, each judged as if it began a line.
# replies: served files of random lines (pieces.py served; the seed is
#   VORKEN_PIECES_SEED, fixed unless set, the count VORKEN_PIECES_LINES) are
#   requested once each, whole, in parts and as listing names; VORKEN answers
#   and the mailbox imports the replies. Exactly one message per request (per
#   part), from the server to the requester, whose text is the served text
#   with the blanks VORKEN puts in; no other message.
#
# Exit status 77 (skipped) where the mailbox is not installed or cannot run here.
set -u

mode=${1:?usage: fbb_pieces_test.sh rule | replies VORKEN_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/mailbox.sh"

need_mailbox
command -v python3 > /dev/null || skip "python3 is not installed"
if [ "$mode" = replies ]; then
  vorken=${2:?usage: fbb_pieces_test.sh replies VORKEN_BINARY}
  vorken=$(cd "$(dirname "$vorken")" && pwd)/$(basename "$vorken")
  [ -x "$vorken" ] || fail "no VORKEN binary at $vorken"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/vorken-pieces.XXXXXX")
trap cleanup EXIT
deadline=$((SECONDS + ${VORKEN_FBB_TIMEOUT:-240}))

set_up_mailbox

work=$root/work
mkdir -p "$work"
if [ "$mode" = rule ]; then
  python3 "$here/pieces.py" rule "$work" || fail "cannot write the messages"
  cp "$work/import" "$import"
else
  seed=${VORKEN_PIECES_SEED:-1921}
  lines=${VORKEN_PIECES_LINES:-4000}
  python3 "$here/pieces.py" served "$work" "$seed" "$lines" || fail "cannot write the served files"
  started=$SECONDS
  run_servers whole parts
  cat "$work/whole/VORKEN.OUT" "$work/parts/VORKEN.OUT" > "$import"
  echo "VORKEN answered in $((SECONDS - started)) s; $(grep -c $'^/EX\r$' "$import") replies to import"
fi

import_once

python3 "$here/pieces.py" check "$work" "$bbs/data" || fail "the mailbox did not store what the rule says"
echo "PASSED: $mode"
