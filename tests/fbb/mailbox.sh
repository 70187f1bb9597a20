# What the tests against Debian's packet-radio mailbox (package fbb, daemon
# xfbbd) share: sourced by each fbb_*_test.sh, which sets `here`
# (this directory) and `root` (the test's scratch directory) before they use it.

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

# Skips the test where the mailbox daemon or its language files are missing;
# sets `xfbbd` and `lang`.
need_mailbox() {
  xfbbd=$(command -v xfbbd || echo /usr/sbin/xfbbd)
  [ -x "$xfbbd" ] || skip "the mailbox daemon xfbbd is not installed (Debian package fbb)"
  lang=/etc/ax25/fbb/lang
  [ -r $lang/english.txt ] || skip "the mailbox's language files ($lang) are not installed"
}

# The daemon is stopped by its PID; after_daemon then runs, for a test that
# clears up more behind it.
daemon=
after_daemon() { :; }
stop_daemon() {
  [ -n "$daemon" ] || return 0
  kill -TERM "$daemon" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  daemon=
  after_daemon
}
cleanup() {
  stop_daemon
  if [ -n "${VORKEN_FBB_KEEP:-}" ]; then echo "scratch directory kept: $root"; else rm -rf "$root"; fi
}

# A private mailbox under $root/bbs, from mailbox/ but for its forward file,
# which each test writes itself; sets `bbs`, `import` and FBBCONF.
lay_out_mailbox() {
  bbs=$root/bbs
  mkdir -p "$bbs"/etc/lang "$bbs"/none "$bbs"/data/{log,wp,oldmail,sat,docs,fbbdos/yapp}
  for d in mail binmail; do for i in 0 1 2 3 4 5 6 7 8 9; do mkdir -p "$bbs/data/$d/mail$i"; done; done
  sed "s|@ROOT@|$bbs|g" "$here/mailbox/fbb.conf.in" > "$bbs/fbb.conf"
  cp "$here"/mailbox/{port.sys,bbs.sys,swapp.sys,langue.sys} "$bbs/etc/"
  cp $lang/english.* "$bbs/etc/lang/"
  export FBBCONF=$bbs/fbb.conf
  import=$bbs/data/mail/mail.in
}

# A fresh network namespace keeps the daemon off every network; where the
# sandbox forbids one, test mode and -n still open no port. Sets `isolate`,
# the command the daemon runs under.
isolate_from_network() {
  isolate=()
  if unshare -n true 2>/dev/null; then isolate=(unshare -n); else echo "note: no network namespace here"; fi
}

# Creates the mailbox's data files in $bbs, where the test then stays; its
# first start asks before each one, and is answered yes to all. Skips the
# test where the mailbox cannot be initialised.
initialise_mailbox() {
  cd "$bbs" || fail "no scratch directory"
  yes Y 2>/dev/null | timeout 30 "${isolate[@]}" "$xfbbd" -i > init.log 2>&1
  [ -s "$bbs/data/dirmes.sys" ] || { tail -c 2000 init.log; skip "the mailbox cannot be initialised here (xfbbd -i)"; }
}

# The private mailbox of the tests that import once: laid out with the
# shared forward file, kept off the network, initialised; the test then
# stays in $bbs.
set_up_mailbox() {
  lay_out_mailbox
  cp "$here/mailbox/forward.sys" "$bbs/etc/"
  isolate_from_network
  initialise_mailbox
}

# run_servers NAME...: VORKEN ($vorken) answers once in each server
# directory $work/NAME, under the shared configuration; a run that fails
# shows its console and run log and fails the test.
run_servers() {
  local server status
  for server in "$@"; do
    cp "$here/server/VORKEN.CFG" "$work/$server/"
    (cd "$work/$server" && "$vorken" > console.txt 2>&1) || {
      status=$?
      cat "$work/$server/console.txt" "$work/$server/VORKEN.LOG"
      fail "vorken ended with status $status ($server)"
    }
  done
}

# One line per stored message from DIRMES.SYS: number|type|from|to|route|title.
# Its 222-byte records (the first one only counts) hold, at these offsets,
# type 0, number 2 (64-bit), route 33 (41), from 74 (7), to 81 (7), title 101 (61).
list_messages() {
  perl -e '
    open(my $f, "<:raw", $ARGV[0]) or die "$ARGV[0]: $!\n";
    local $/; my $d = <$f>;
    for (my $at = 222; $at + 222 <= length $d; $at += 222) {
      my ($type, $number, $route, $from, $to, $title) =
        unpack("a1 x1 Q< x16 x7 Z41 Z7 Z7 x13 Z61", substr($d, $at, 222));
      next if $type eq "\0";
      $title =~ s/\s+$//;
      print join("|", $number, $type, $from, $to, $route, $title), "\n";
    }' "$1"
}

# Starts the daemon, which imports its import file at start-up, and stops it
# once the file is gone and unlocked; says how long the import took. Needs
# `deadline`, and `isolate` from isolate_from_network.
import_once() {
  local started=$SECONDS
  "${isolate[@]}" "$xfbbd" -n < /dev/null >> daemon.log 2>&1 &
  daemon=$!
  until [ ! -e "$import" ] && [ ! -e "${import%/*}/mail.lck" ]; do
    [ $SECONDS -lt $deadline ] || fail "timed out waiting for the import"
    kill -0 "$daemon" 2>/dev/null || fail "the mailbox daemon died during the import"
    sleep 0.2
  done
  sleep 1
  stop_daemon
  echo "the mailbox imported them in $((SECONDS - started)) s"
}
