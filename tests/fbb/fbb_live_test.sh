#!/bin/bash
# VORKEN wired live to a real BBS: Debian's packet-radio mailbox (package
# fbb, daemon xfbbd), used only as the BBS.
#
#   fbb_live_test.sh VORKEN_BINARY
#
# The mailbox runs as its daemon the whole time, on a clock sped up tenfold
# (libfaketime) so that its one-minute cycles come every six seconds. Its
# forward to a file is VORKEN's spool, reached through a drive entry; what
# VORKEN answers goes back into the mailbox's import file. Meanwhile users
# keep sending requests: batches of them go into the import file the way
# every program hands the mailbox mail, under its lock and only while the
# file is absent. VORKEN runs again and again, some runs started right on
# the mailbox's minute, when it imports and exports. At the end every request
# must be in the message base (DIRMES.SYS) with exactly one private reply to
# its sender, carrying the right text, nothing forged, and no lock file left.
#
# How the replies reach the import file (VORKEN_FBB_WIRING):
#   handoff the options file names the import file (IMPORT): each run hands
#           its finished reply file over itself (the default);
#   direct  VORKEN.CFG names the import file as the reply file, so runs
#           append to it while the mailbox may be importing it;
#   mover   the test moves VORKEN.OUT into the import file between runs, under
#           the import file's lock: a check of the test itself.
# How VORKEN reaches the mailbox's export file (VORKEN_FBB_SPOOL):
#   drive   VORKEN.CFG names it on the drive M:, the entry that the kit makes
#           to the mailbox's files;
#   link    VORKEN.IN in VORKEN's directory is a symbolic link to it.
# The mailbox is a copy of Debian's as the package installs it, wired by the
# sysop's kit (examples/fbb/wire-fbb.sh). Run as root, the mailbox and VORKEN
# run under two accounts of their own (VORKEN_FBB_ACCOUNTS=two; "one" keeps
# both in the test's), each with a primary group of its own and sharing a
# group, as the kit sets them up: the mailbox with umask 002, VORKEN under
# the shared group with the service's umask 0027.
# It prints "requests N, answered N, lost N, doubled N, forged N, seconds N".
#
# Exit status 77 (skipped) where the mailbox or libfaketime is missing.
set -u

vorken=${1:?usage: fbb_live_test.sh VORKEN_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
vorken=$(cd "$(dirname "$vorken")" && pwd)/$(basename "$vorken")
wiring=${VORKEN_FBB_WIRING:-handoff}
spool_by=${VORKEN_FBB_SPOOL:-drive}
. "$here/mailbox.sh"

need_mailbox
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
[ -n "$faketime_lib" ] || skip "libfaketime (Debian package faketime) speeds the mailbox's clock and is not installed"
[ -x "$vorken" ] || fail "no VORKEN binary at $vorken"

# The mailbox's clock runs this many times as fast as the real one: one of
# its minutes takes `minute` real seconds. It judges a lock older than one of
# its hours stale, so the whole test must stay well below 3600 / (rate - 1)
# real seconds, or the mailbox would remove the locks VORKEN holds.
rate=10
minute=6
sending=${VORKEN_FBB_SENDING:-90}   # seconds during which users keep sending
limit=${VORKEN_FBB_TIMEOUT:-300}    # the whole test, in seconds
started=$SECONDS
deadline=$((SECONDS + limit))

# The mailbox writes the path of its forward file in small letters, so the
# scratch directory's name must be in small letters too.
for _ in 1 2 3 4 5; do
  root=$(mktemp -d "${TMPDIR:-/tmp}/vorken-fbb-live.XXXXXX")
  [ "$root" != "${root,,}" ] || break
  mkdir "${root,,}" 2> /dev/null && { rmdir "$root"; root=${root,,}; break; }
  rmdir "$root"
done
[ "$root" = "${root,,}" ] || fail "no scratch directory in small letters under ${TMPDIR:-/tmp}"
trap cleanup EXIT

# ---- The mailbox, wired with the sysop's kit --------------------------------

# Debian's mailbox as the package installs it, in the scratch directory: its
# configuration files as shipped (not a host's own fbb.conf or port.sys) and
# its empty data directories. The sysop's kit (examples/fbb/wire-fbb.sh)
# then wires it to VORKEN's directory as it wires the real one.
kit=$(cd "$here/../../examples/fbb" && pwd)
bbs=$root/bbs
etc=$bbs/etc
var=$bbs/data
mkdir -p "$etc" "$var"/{log,wp,oldmail,sat,fbbdos/yapp,fbbdos/readonly}
for d in mail binmail; do for i in 0 1 2 3 4 5 6 7 8 9; do mkdir -p "$var/$d/mail$i"; done; done
cp -R /etc/ax25/fbb/. "$etc/"
rm -f "$etc/fbb.conf" "$etc/port.sys"
import=$var/import/mail.in
import_lock=$var/import/mail.lck
spool_file=$var/export/vorken.in
isolate_from_network

srv=$root/server
mkdir -p "$srv/FILES"
cp "$here/server/FILES/FORGED.TXT" "$srv/FILES/"
printf '%s\r\n' VORKEN.IN VORKEN.OUT VORKEN.TMP 'FILES\' VRKSRV > "$srv/VORKEN.CFG"
printf 'END\r\n' > "$srv/VEXO.CFG"

# The two accounts are bare numbers (setpriv needs no entry in /etc/passwd),
# each with a primary group of its own as useradd makes them, sharing the
# group 47000; VORKEN works under that group, as the kit's drop-in for the
# service has it.
accounts=${VORKEN_FBB_ACCOUNTS:-}
if [ -z "$accounts" ]; then
  if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null; then accounts=two; else accounts=one; fi
fi
as_mailbox=() as_vorken=()
if [ "$accounts" = two ]; then
  mailbox_id=47001 vorken_id=47002 group_id=47000
  as_mailbox=(setpriv --reuid=$mailbox_id --regid=$mailbox_id --groups=$group_id)
  as_vorken=(setpriv --reuid=$vorken_id --regid=$group_id --groups=47003)
  chmod 755 "$root"
else
  mailbox_id=$(id -u) vorken_id=$(id -u) group_id=$(id -g)
fi
FBB_ETC=$etc FBB_VAR=$var VORKEN_DIR=$srv FBB_USER=$mailbox_id VORKEN_USER=$vorken_id BBS_GROUP=$group_id \
  MAKE_ACCOUNTS=no SYSTEMD_UNITS='' "${isolate[@]}" bash "$kit/wire-fbb.sh" TSTBBS.#TST.EU TSTOP > "$root/wire.log" 2>&1
status=$?
cat "$root/wire.log"
if [ $status -ne 0 ]; then
  grep -q "xfbbd -i" "$root/wire.log" && skip "the mailbox cannot be initialised here (xfbbd -i)"
  fail "the kit's wire-fbb.sh ended with status $status"
fi
[ -f "$spool_file" ] || fail "the kit made no export file $spool_file"
# Test mode (no radio port at all) and no warning messages to the sysop (such
# as "unknown route" for a reply to a distant BBS): only imported messages
# may appear in the message list.
sed -i 's/^test = NO$/test = OK/' "$etc/fbb.conf"
echo 'warning = 0' >> "$etc/fbb.conf"
export FBBCONF=$etc/fbb.conf

# The clock starts five of the mailbox's seconds before one of its minutes.
# The library is preloaded directly (unshare and env exec the daemon in
# place, as do the subshell and setpriv), so $! is the daemon's own process id.
cd "$var" || fail "no scratch directory"
clock_start=$(date '+%Y-%m-%d %H:%M'):55
(
  umask 002
  exec "${isolate[@]}" "${as_mailbox[@]}" env LD_PRELOAD="$faketime_lib" FAKETIME="@$clock_start x$rate" \
    "$xfbbd" -n < /dev/null > "$root/daemon.log" 2>&1
) &
daemon=$!
# The real time, in milliseconds, at which the mailbox's first minute begins.
first_minute_ms=$(( $(date +%s%3N) + 500 ))

# ---- VORKEN's directory, beyond the kit ---------------------------------------

case $wiring in
  handoff) ;;
  mover) rm -f "$srv/VORKEN.OPT" ;;
  direct)
    rm -f "$srv/VORKEN.OPT"
    sed -i '2s/.*/M:\\import\\mail.in\r/' "$srv/VORKEN.CFG"
    ;;
  *) fail "unknown VORKEN_FBB_WIRING '$wiring'" ;;
esac
case $spool_by in
  drive) ;;
  link)
    sed -i '1s/.*/VORKEN.IN\r/' "$srv/VORKEN.CFG"
    ln -s ../bbs/data/export/vorken.in "$srv/VORKEN.IN"
    ;;
  *) fail "unknown VORKEN_FBB_SPOOL '$spool_by'" ;;
esac
[ "$accounts" != two ] || chown -R -h $vorken_id:$group_id "$srv"

# ---- The users --------------------------------------------------------------

users=(KB6XYZ W1XYZ K1ABC N0CALL DL1ABC G4XYZ)
sent=0
pending=   # requests written but not yet handed to the mailbox
expected=$root/expected   # one line per request: user|title|a line its reply must hold
handed=$root/handed       # every request as it was handed to the mailbox
: > "$expected"
: > "$handed"

# The next request: most ask for a file of their own, every seventh for one
# that does not exist, one for the file that tries to forge messages.
new_request() {
  sent=$((sent + 1))
  local n user name line
  n=$(printf '%04d' $sent)
  user=${users[$((sent % ${#users[@]}))]}
  if [ $sent -eq 5 ]; then
    name=FORGED.TXT line='SP SYSOP < VRKSRV'
  elif [ $((sent % 7)) -eq 0 ]; then
    name=NO$n.TXT line=' Sorry the server could not process your request '
  else
    name=Q$n.TXT line="The file of request $n."
    printf 'Line one.\r\n%s\r\nLast line.\r\n' "$line" > "$srv/FILES/$name"
  fi
  echo "$user|File: $name|$line" >> "$expected"
  local message
  printf -v message 'SP VRKSRV < %s\r\n%s\r\nPlease send it\r\n/EX\r\n' "$user" "${name,,}"
  pending+=$message
}

# take_import_lock / drop_import_lock: the mailbox's lock on its import file,
# taken with an exclusive create as the mailbox takes it, holding this
# shell's process id (alive, so VORKEN waits for it).
take_import_lock() { (set -C; echo $$ > "$import_lock") 2>/dev/null; }
drop_import_lock() { rm -f "$import_lock"; }

# Hands the pending requests to the mailbox when its import file is free.
send_pending() {
  [ -n "$pending" ] || return 0
  take_import_lock || return 0
  printf '%s' "$pending" > "$import.users"
  # Never over an import file that is there (mv -n renames without replacing).
  mv -n "$import.users" "$import"
  if [ -e "$import.users" ]; then rm -f "$import.users"; else printf '%s' "$pending" >> "$handed"; pending=; fi
  drop_import_lock
}

# The stop-gap hand-off of the mover wiring.
move_replies() {
  [ -s "$srv/VORKEN.OUT" ] || return 0
  take_import_lock || return 0
  mv -n "$srv/VORKEN.OUT" "$import"
  drop_import_lock
}

# ---- The live round trip ----------------------------------------------------

runs=0
on_minute=0
bad_runs=0
run_vorken() {
  (cd "$srv" && umask 0027 && exec "${as_vorken[@]}" "$vorken" > /dev/null 2>> vorken.err)
  local status=$?
  runs=$((runs + 1))
  [ $status -eq 0 ] || { bad_runs=$((bad_runs + 1)); echo "note: run $runs ended with status $status"; }
  [ "$wiring" != mover ] || move_replies
}

# Sleeps until the mailbox's next minute begins, plus `1` milliseconds.
sleep_to_minute() {
  local now period=$((minute * 1000)) wait
  now=$(date +%s%3N)
  wait=$(( period - (now - first_minute_ms) % period + $1 ))
  sleep "$(printf '%d.%03d' $((wait / 1000)) $((wait % 1000)))"
}

# Every request has its one reply in the message base.
replies_stored() { list_messages "$var/dirmes.sys" | awk -F'|' '$3 == "VRKSRV"' | wc -l; }

kill -0 "$daemon" 2>/dev/null || { tail -c 2000 "$root/daemon.log"; fail "the mailbox daemon did not start"; }
round=0
while :; do
  [ $SECONDS -lt $deadline ] || break
  kill -0 "$daemon" 2>/dev/null || fail "the mailbox daemon died"
  round=$((round + 1))
  if [ $((SECONDS - started)) -lt "$sending" ]; then
    for _ in $(seq $((RANDOM % 4 + 1))); do new_request; done
  fi
  send_pending
  if [ $((round % 2)) -eq 0 ]; then
    # Right as the mailbox imports and exports, a little before or after.
    sleep_to_minute $((RANDOM % 300))
    on_minute=$((on_minute + 1))
  else
    sleep "0.$((RANDOM % 9 + 1))"
  fi
  run_vorken
  if [ $((SECONDS - started)) -ge "$sending" ] && [ -z "$pending" ]; then
    [ "$(replies_stored)" -lt "$sent" ] || break
  fi
done
# One more minute for what is on its way, then the daemon stops.
sleep_to_minute 2000
stop_daemon
seconds=$((SECONDS - started))

# ---- What the mailbox stored ------------------------------------------------

stored=$(list_messages "$var/dirmes.sys") || fail "cannot read DIRMES.SYS"
text_of() {
  local n=$1
  tr -d '\r' < "$var/mail/mail${n: -1}/m_$(printf '%06d' "$n").mes"
}
# Each request the mailbox stored is a message of its own (its own number and
# bulletin id in the export file), and VORKEN must answer each such message
# exactly once. Now and then, on a loaded machine, the mailbox stores one
# import of a request twice before VORKEN has seen either copy; those are its
# own doubles, told apart from VORKEN's: the test handed the request over once
# (checked here), every copy holds the text the test sent (a request that came
# back round through VORKEN would carry the export's lines too), and each copy
# has its one reply. A reply more than the stored copies is VORKEN's double.
answered=0 lost=0 doubled=0 wrong=0 stored_twice=0 handed_wrong=0
while IFS='|' read -r user title line; do
  name=${title#File: }
  times_handed=$(tr -d '\r' < "$handed" | grep -cxF -- "${name,,}")
  [ "$times_handed" -eq 1 ] || { handed_wrong=$((handed_wrong + 1)); echo "handed $times_handed times: $user $title"; }
  copies=$(echo "$stored" | awk -F'|' -v u="$user" -v t="${name,,}" '$2 == "P" && $3 == u && $4 == "VRKSRV" && $6 == t {print $1}')
  count_copies=$(echo -n "$copies" | grep -c .)
  for n in $copies; do
    [ "$(text_of "$n")" = "Please send it" ] || { wrong=$((wrong + 1)); echo "request $n ($user $title) is not the text sent"; }
  done
  if [ "$count_copies" -gt 1 ]; then
    stored_twice=$((stored_twice + count_copies - 1))
    echo "the mailbox stored $count_copies copies of $user $title (messages" $copies")"
  fi
  numbers=$(echo "$stored" | awk -F'|' -v u="$user" -v t="$title" '$2 == "P" && $3 == "VRKSRV" && $4 == u && $5 == "" && $6 == t {print $1}')
  count=$(echo -n "$numbers" | grep -c .)
  if [ "$count" -eq 0 ]; then lost=$((lost + 1)); echo "lost: $user $title"; continue; fi
  answered=$((answered + 1))
  [ "$count" -le "$count_copies" ] || { doubled=$((doubled + count - count_copies)); echo "doubled: $user $title ($count replies to $count_copies stored)"; }
  [ "$count" -ge "$count_copies" ] || { lost=$((lost + 1)); echo "not every copy answered: $user $title ($count replies to $count_copies stored)"; }
  for n in $numbers; do
    text_of "$n" | grep -qxF -- "$line" || { wrong=$((wrong + 1)); echo "wrong text: message $n ($user $title)"; }
  done
done < "$expected"
# Whatever else came from VRKSRV, or went to anyone but VRKSRV and the users
# it answered, was forged by a served file or came back round.
forged=$(echo "$stored" | awk -F'|' '
  NR == FNR { asked[$1 "|" $2] = 1; next }
  $4 == "VRKSRV" && $2 == "P" { next }
  $3 == "VRKSRV" && (($4 "|" $6) in asked) { next }
  { print }' "$expected" -)
forged_count=$(echo -n "$forged" | grep -c .)
[ -z "$forged" ] || { echo "messages nobody asked for:"; echo "$forged"; }
stored_requests=$(echo "$stored" | awk -F'|' '$4 == "VRKSRV"' | wc -l)

# A set-aside spool the run could not tell was closed (VORKEN on an account of
# its own has no lease on the mailbox's file) is kept for later runs to fold
# in what is appended to it; every request was answered, so it holds no more.
kept=$(cd "$root" && find . -name '* (open [0-9]* [0-9]*)' | wc -l)
# The run lock stays beside the run log: every run takes it again.
locks=$(cd "$root" && find . \( -iname '*.lck' -o -name '* (*)' \) ! -name '* (open [0-9]* [0-9]*)' \
  ! -path './server/VORKEN.LOG (lock)' -print)
[ -z "$locks" ] || { echo "left behind:"; echo "$locks"; }
echo "kept set-aside spools: $kept"

echo "wiring $wiring, spool by $spool_by, $accounts account(s): $runs VORKEN runs ($on_minute on the mailbox's minute), $bad_runs ended other than 0"
echo "requests $sent, answered $answered, lost $lost, doubled $doubled, forged $forged_count, seconds $seconds"
echo "the mailbox's own doubles (a request stored twice before VORKEN saw it): $stored_twice"
[ $handed_wrong -eq 0 ] || fail "the test handed requests to the mailbox other than once each"
[ "$stored_requests" -eq $((sent + stored_twice)) ] || fail "the mailbox stored $stored_requests of the $sent requests sent ($stored_twice stored twice)"
[ $lost -eq 0 ] && [ $doubled -eq 0 ] && [ $wrong -eq 0 ] && [ "$forged_count" -eq 0 ] || fail "not one private reply per request"
[ -z "$locks" ] || fail "lock files or hand-off files were left behind"
[ "$spool_by" != link ] || [ -L "$srv/VORKEN.IN" ] || fail "the spool's link was replaced by a file"
[ $bad_runs -eq 0 ] || fail "runs of VORKEN ended with a status other than 0"
echo "PASSED: every one of $sent requests got exactly one private reply through the live mailbox"
