#!/bin/bash
# Runs inside the booted root (see service_boot_test.sh), as the service
# vorken-check.service, once systemd has come up. It sets up VORKEN's
# directory and Debian's fbb mailbox with the sysop's kit, installs the
# shipped vorken.service, and checks that the hardened service
#  - is rated 2.0 or lower by systemd-analyze security;
#  - answers a request;
#  - takes over a spool that the mailbox's account owns while a writer of
#    that account still has it open, waiting through its write lease until
#    the writer is done (CAP_LEASE), so that the writer's late append is
#    answered too;
#  - hands its replies to the mailbox's import file, readable by the mailbox;
#  - writes a failed run's own lines into the journal, and no older run's.
# Its verdict goes to /out/result ("PASSED" or "FAILED: why"), its trace to
# /out/check.log. The machine powers off when it ends.
set -u
exec > /out/check.log 2>&1
fail() { echo "FAILED: $*" | tee /out/result; exit 1; }

# ---- Set up as the README does ----------------------------------------------

useradd --system --user-group --home-dir /srv/vorken --shell /usr/sbin/nologin vorken || fail "useradd vorken"
mkdir -p /srv/bbs/FILES /srv/vorken && cd /srv/vorken || fail "mkdir"
ln -s /srv/bbs C:
printf '%s\r\n' VORKEN.IN VORKEN.OUT VORKEN.TMP 'C:\FILES\' W1SRV > VORKEN.CFG
printf '%s\r\n' END > VEXO.CFG
: > VORKEN.IN
chown -R vorken: /srv/vorken
printf 'The first file.\r\n' > /srv/bbs/FILES/FIRST.TXT
printf 'The late file.\r\n' > /srv/bbs/FILES/LATE.TXT
cp /kit/systemd/vorken.service /kit/systemd/vorken.timer /etc/systemd/system/
bash /kit/fbb/wire-fbb.sh N0BBS.#NCA.CA.USA.NOAM N0OP || fail "the kit's wire-fbb.sh"
systemctl daemon-reload

spool=/var/lib/ax25/fbb/export/vorken.in
import=/var/lib/ax25/fbb/import/mail.in
[ "$(stat -c %U:%G:%a $spool)" = fbb:bbs:664 ] || fail "the export file is $(stat -c %U:%G:%a $spool), not fbb:bbs:664"

# The kit's mailbox service starts and runs under its account.
systemctl start fbb.service || fail "fbb.service does not start"
sleep 2
systemctl is-active --quiet fbb.service || { journalctl -u fbb.service --no-pager | tail -n 20; fail "fbb.service does not keep running"; }
[ "$(stat -c %U /proc/"$(systemctl show -p MainPID --value fbb.service)")" = fbb ] || fail "the mailbox does not run as fbb"
# VORKEN's runs below go without the mailbox, so that nothing else touches
# the spool meanwhile.
systemctl stop fbb.service

# ---- The rating ---------------------------------------------------------------

systemd-analyze security vorken.service | tail -n 3
score=$(systemd-analyze security vorken.service | sed -n 's/.*Overall exposure level for vorken.service: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "systemd-analyze security gave no rating"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "systemd-analyze security rates vorken.service $score, above 2.0"
echo "rating $score"

# ---- A run under the service ----------------------------------------------------

request() { printf 'SP W1SRV < %s\r\n%s\r\nPlease send it\r\n/EX\r\n' "$1" "$2"; }
# A writer of the mailbox's account, with the spool open for appending from
# before the run until after the run has set the spool aside: the run must
# wait until it is done (it can tell only through a lease on a file it does
# not own), or the late request would be lost.
request KB6XYZ first.txt > /tmp/first
request W1XYZ late.txt > /tmp/late
chmod 644 /tmp/first /tmp/late
runuser -u fbb -- bash -c "exec 3>> $spool; cat /tmp/first >&3; sleep 3; cat /tmp/late >&3" &
writer=$!
sleep 0.5
started=$SECONDS
systemctl start vorken.service || { journalctl -u vorken --no-pager | tail -n 30; fail "the run under the service failed"; }
waited=$((SECONDS - started))
wait $writer
echo "the run took about $waited s"
tr -d '\r' < VORKEN.LOG
[ -f $import ] || fail "no import file $import after the run"
[ "$(stat -c %U:%G:%a $import)" = vorken:bbs:640 ] || fail "the import file is $(stat -c %U:%G:%a $import), not vorken:bbs:640"
grep -c '^SP ' $import
grep -q 'File: FIRST.TXT' $import || fail "the import file holds no reply for FIRST.TXT"
grep -q 'File: LATE.TXT' $import || fail "the late request (appended while the run waited on the spool) got no reply"
grep -q 'neither a lock nor a lease' VORKEN.LOG && fail "the run could not tell that the writer had finished"
grep -q 'without the rights' VORKEN.LOG && fail "the spool was made again without the group and mode of the one it replaced"
[ "$(stat -c %G:%a $spool)" = bbs:664 ] || fail "the spool made again is $(stat -c %G:%a $spool), not bbs:664"
[ ! -s $spool ] || fail "the spool is not empty after the run"

# ---- Failed runs in the journal -------------------------------------------------

# Two failed runs in a row: the journal of the second shows its own lines only.
invocation() { systemctl show -p InvocationID --value vorken.service; }
# A start that fails returns before the unit's stop commands have run: wait
# until it is down, with its report in the journal.
settled() {
  for _ in $(seq 100); do
    [ "$(systemctl show -p ActiveState --value vorken.service)" = failed ] && return 0
    sleep 0.1
  done
  fail "vorken.service did not settle as failed"
}
printf '%s\r\n' 'M:\export\vorken.in' VORKEN.OUT VORKEN.TMP 'C:\FILES\' W1SRVTOOLONG > VORKEN.CFG
systemctl start vorken.service && fail "a run with a callsign too long succeeded"
settled
first=$(invocation)
rm VORKEN.CFG
systemctl start vorken.service && fail "a run without VORKEN.CFG succeeded"
settled
second=$(invocation)
journalctl --sync 2> /dev/null || true
journalctl -o cat --no-pager _SYSTEMD_INVOCATION_ID="$first" > /tmp/first.journal
journalctl -o cat --no-pager _SYSTEMD_INVOCATION_ID="$second" > /tmp/second.journal
echo "--- journal of the first failed run"; cat /tmp/first.journal
echo "--- journal of the second failed run"; cat /tmp/second.journal
grep -q 'Callsign to long' /tmp/first.journal || fail "the journal of the first failed run lacks its stop"
grep -q "can't open 'VORKEN.CFG'" /tmp/second.journal || fail "the journal of the second failed run lacks its stop"
grep -q 'Callsign to long' /tmp/second.journal && fail "the journal of the second failed run shows the first run's lines"
grep -q 'Request accepted' /tmp/second.journal && fail "the journal of the second failed run shows the first run's requests"
systemctl reset-failed vorken.service || fail "systemctl reset-failed vorken.service"
[ "$(systemctl show -p ActiveState --value vorken.service)" = inactive ] || fail "reset-failed left the unit failed"

echo PASSED | tee /out/result
