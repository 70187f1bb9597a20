#!/bin/bash
# VORKEN against a real BBS: Debian's packet-radio mailbox (package fbb,
# daemon xfbbd), used only as the BBS, through its export and import files.
#
#   fbb_test.sh VORKEN_BINARY [body]
#
# 1. A private mailbox in a scratch directory (test mode: no radio port, no
#    console socket, a fresh network namespace where allowed) imports the
#    request messages of mailbox/requests.in at start-up and exports those
#    addressed to the server's callsign VRKSRV to a file (its forward to a file).
# 2. That file becomes the spool VORKEN.IN of a scratch copy of server/, and
#    VORKEN answers it.
# 3. The mailbox, started again with VORKEN.OUT as its import file, imports
#    the replies; its message list (DIRMES.SYS) and the message texts must then
#    hold exactly one private reply per request (one per part for a file
#    sent in parts), with the right recipient, route, sender and title, and
#    nothing else (a served file tries to forge one).
#
# With "body", one message asks for several files in its body (MAXFILES), with
# described listings and the sysop's footer, whose descriptions and footer hold
# /EX and /AB where a piece of the mailbox's could begin (server-body/): each
# request must come back as a stored message of its own, none forged, none cut
# short.
#
# Exit status 77 (skipped) where the mailbox is not installed or cannot run here.
set -u

vorken=${1:?usage: fbb_test.sh VORKEN_BINARY [body]}
mode=${2:-plain}
requests_in=requests.in
[ "$mode" = plain ] || requests_in=requests-body.in
here=$(cd "$(dirname "$0")" && pwd)
vorken=$(cd "$(dirname "$vorken")" && pwd)/$(basename "$vorken")
. "$here/mailbox.sh"

need_mailbox
[ -x "$vorken" ] || fail "no VORKEN binary at $vorken"

# Everything lives in one scratch directory; the daemon is stopped by its PID.
root=$(mktemp -d "${TMPDIR:-/tmp}/vorken-fbb.XXXXXX")
after_daemon() { stop_leftovers; }
# Whatever the daemon may have left running has its working directory in this
# test's own scratch directory; nothing of it may outlive the daemon. (The
# test itself works there too, and is left alone.)
stop_leftovers() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "${proc#/proc/}" != $$ ] || continue
    case "$(cd / && readlink "$proc/cwd" 2>/dev/null)" in
      "$root" | "$root"/*) echo "note: stopping leftover process ${proc#/proc/}"; kill -KILL "${proc#/proc/}" 2>/dev/null ;;
    esac
  done
}
trap cleanup EXIT

# The whole test is bounded: every wait below gives up at this deadline.
deadline=$((SECONDS + ${VORKEN_FBB_TIMEOUT:-200}))

# wait_for DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local what=$1
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
    [ -z "$daemon" ] || kill -0 "$daemon" 2>/dev/null || fail "the mailbox daemon died waiting for $what"
    sleep 0.2
  done
}

# ---- The mailbox ------------------------------------------------------------

set_up_mailbox

# The daemon reads its import file at start-up; starting it is the quickest
# way to make it import. Its forward to a file runs on the minute, so when
# libfaketime is at hand the daemon's clock starts a few seconds before one.
# The library is preloaded directly rather than through the faketime command,
# which would run the daemon as a child of its own and hide its PID.
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
start_daemon() {
  local clock=()
  [ -z "$faketime_lib" ] || clock=(env LD_PRELOAD="$faketime_lib" FAKETIME="@$(date '+%Y-%m-%d %H:%M'):55")
  "${isolate[@]}" "${clock[@]}" "$xfbbd" -n < /dev/null >> daemon.log 2>&1 &
  daemon=$!
}

import_done() { [ ! -e "$import" ] && [ ! -e "${import%/*}/mail.lck" ]; }
# Messages in a file of messages: its lines that are the end marker alone.
messages_in() { tr -d '\r' < "$1" 2>/dev/null | grep -c '^/EX$'; }
# A message counts in the export file once its end marker is there.
exported() { [ -f vorken.exp ] && [ "$(messages_in vorken.exp)" -ge "$1" ]; }

requests=$(messages_in "$here/mailbox/$requests_in")
cp "$here/mailbox/$requests_in" "$import"
start_daemon
wait_for "the import of the requests" import_done
wait_for "the export of $requests requests to vorken.exp" exported "$requests"
sleep 1  # the export file is complete: let the daemon finish its minute
stop_daemon
exported "$requests" || fail "vorken.exp lost messages"

# ---- VORKEN -----------------------------------------------------------------

srv=$root/server
cp -r "$here/server" "$srv"
if [ "$mode" = body ]; then
  cp "$here/server-body/VORKEN.OPT" "$srv/"
  cp "$here/server-body/FILES.BBS" "$srv/FILES/"
  mkdir -p "$srv/FILES/SYSOP" && cp "$here/server-body/FOOTER.TXT" "$srv/FILES/SYSOP/"
fi
cp "$bbs/vorken.exp" "$srv/VORKEN.IN"
(cd "$srv" && "$vorken" > console.txt 2>&1)
status=$?
[ $status -eq 0 ] || { cat "$srv/console.txt" "$srv/VORKEN.LOG"; fail "vorken ended with status $status"; }
# The mailbox, not a count here, is the judge of what the reply file holds.
[ -s "$srv/VORKEN.OUT" ] || { cat "$srv/console.txt" "$srv/VORKEN.LOG"; fail "VORKEN wrote no replies"; }

# ---- The replies back into the mailbox --------------------------------------

cd "$bbs" || fail "no scratch directory"
cp "$srv/VORKEN.OUT" "$import"
start_daemon
wait_for "the import of the replies" import_done
sleep 1
stop_daemon

# ---- What the mailbox stored ------------------------------------------------

stored=$(list_messages "$bbs/data/dirmes.sys") || fail "cannot read DIRMES.SYS"
echo "Messages stored by the mailbox (number|type|from|to|route|title):"
echo "$stored"

# The message texts: mail/mailN/m_NNNNNN.mes, N the number's last digit;
# text_of K gives the text of the K-th message listed above.
text_of() {
  local n
  n=$(echo "$stored" | sed -n "$1p" | cut -d'|' -f1)
  cat "$bbs/data/mail/mail${n: -1}/m_$(printf '%06d' "$n").mes"
}
contains() { tr -d '\r' | grep -qxF -- "$1"; }

if [ "$mode" = body ]; then
  # The request, then one private reply for its title and one for each body
  # request before END, in the order written; nothing forged among them.
  expected="P|KB6XYZ|VRKSRV|EXPBBS|readme.txt
P|VRKSRV|KB6XYZ||File: README.TXT
P|VRKSRV|KB6XYZ||File: FORGED.TXT
P|VRKSRV|KB6XYZ||File: BIG.TXT
P|VRKSRV|KB6XYZ||File: *.TXT"
  actual=$(echo "$stored" | cut -d'|' -f2-)
  if [ "$actual" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$actual")
    tr -d "\\r" < "$srv/VORKEN.TMP"; cat "$srv/VORKEN.OPT"
    tr -d '\r' < "$srv/VORKEN.LOG"
    fail "the mailbox's messages differ from one private reply per request of the body"
  fi
  # None cut short: every reply holds the whole footer, its markers stuffed
  # and its long line whole, after its own text.
  for k in 2 3 4 5; do
    for line in '73 de the VRKSRV sysop' ' /EX this line would end the reply' \
      "$(printf 'x%.0s' $(seq 79)) /AB would throw it away" 'Last line of the footer.'; do
      text_of $k | contains "$line" || fail "reply $k lacks the footer's line '$line'"
    done
  done
  text_of 2 | contains 'Welcome to the test BBS file server.' || fail "the README.TXT reply lacks the file's text"
  text_of 3 | contains 'Last line of the file.' || fail "the FORGED.TXT reply is cut short"
  text_of 4 | contains 'Line 12 of the big file, sent in parts of 300 characters....' || fail "the BIG.TXT reply is cut short"
  # The described listing: each line whole as sent, cut to one piece.
  for entry in 'BIG\.TXT +744  [0-9-]+  Twelve lines y+$' 'FORGED\.TXT +190  [0-9-]+  /AB the tricky one$' \
    'README\.TXT +69  [0-9-]+  /EX the welcome text$'; do
    text_of 5 | tr -d '\r' | grep -qE "^$entry" || fail "the listing lacks the described entry '$entry'"
  done
  echo "PASSED: one message of 4 requests answered with 4 stored replies"
  exit 0
fi

# The requests come first (numbers 101 up), routed to the export partner, then
# the replies, one per request in request order; nothing else may be there.
# A reply to a user of this mailbox (route TSTBBS.#TST.EU) is stored without
# a route: the mailbox drops its own address. The server's options
# (server/VORKEN.OPT) turn listings on and send files of more than 300
# characters in parts: the listing is one reply, and each part of BIG.TXT a
# private message of its own.
expected="P|KB6XYZ|VRKSRV|EXPBBS|readme.txt
P|W1XYZ|VRKSRV|EXPBBS|games/chess.txt
P|N0CALL|VRKSRV|EXPBBS|forged.txt
P|K1ABC|VRKSRV|EXPBBS|nofile.txt
P|KB6XYZ|VRKSRV|EXPBBS|*.txt
P|W1XYZ|VRKSRV|EXPBBS|big.txt
P|VRKSRV|KB6XYZ||File: README.TXT
P|VRKSRV|W1XYZ|W1XYZ.#NCA.CA.USA.NOAM|File: GAMES\\CHESS.TXT
P|VRKSRV|N0CALL||File: FORGED.TXT
P|VRKSRV|K1ABC||File: NOFILE.TXT
P|VRKSRV|KB6XYZ||File: *.TXT
P|VRKSRV|W1XYZ|W1XYZ.#NCA.CA.USA.NOAM|File: BIG.TXT part 1/3
P|VRKSRV|W1XYZ|W1XYZ.#NCA.CA.USA.NOAM|File: BIG.TXT part 2/3
P|VRKSRV|W1XYZ|W1XYZ.#NCA.CA.USA.NOAM|File: BIG.TXT part 3/3"
actual=$(echo "$stored" | cut -d'|' -f2-)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual")
  fail "the mailbox's messages differ from one private reply per request"
fi

text_of 7 | contains 'Welcome to the test BBS file server.' || fail "the README.TXT reply lacks the file's text"
text_of 8 | contains 'Chess: each side has sixteen pieces.' || fail "the linked file's reply lacks its text"
text_of 10 | contains ' Sorry the server could not process your request ' || fail "the NOFILE.TXT reply is no apology"
# The served file's own /EX and /AB lines stayed text, stuffed with a blank,
# and everything after them reached the requester inside the same reply.
for line in ' /EX' 'SP SYSOP < VRKSRV' ' /ex' ' /ABORT all of it' 'Last line of the file.'; do
  text_of 9 | contains "$line" || fail "the FORGED.TXT reply lacks the line '$line'"
done

# The listing names the served files as a user would ask for them, with their sizes.
for entry in 'BIG\.TXT +744 ' 'FORGED\.TXT +190 ' 'README\.TXT +69 '; do
  text_of 11 | tr -d '\r' | grep -qE "^$entry" || fail "the listing lacks the entry '$entry'"
done
# Each part holds whole lines, four of the twelve, in order.
for part in 1 2 3; do
  first=$(printf 'Line %02d of the big file' $((part * 4 - 3)))
  last=$(printf 'Line %02d of the big file' $((part * 4)))
  text=$(text_of $((11 + part)) | tr -d '\r')
  [ "$(echo "$text" | grep -c '^Line ')" -eq 4 ] || fail "part $part of BIG.TXT does not hold four lines"
  echo "$text" | grep -q "^$first" && echo "$text" | grep -q "^$last" || fail "part $part of BIG.TXT holds the wrong lines"
done

replies=$(echo "$stored" | grep -c '^[0-9]*|P|VRKSRV|')
echo "PASSED: $requests requests exported by the mailbox, answered by VORKEN, imported as $replies private replies"
