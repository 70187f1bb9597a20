#!/bin/bash
# Runs inside the booted root (see service_boot_test.sh), as the service
# vorken-check.service, once systemd has come up. It installs the Debian
# package built from debian/ (/pkg), sets up VORKEN's directory as the README
# does and Debian's fbb mailbox with the package's kit, and checks that
#  - the package made the account vorken and installed the service, the path
#    unit and the timer, none enabled or started;
#  - the hardened service is rated 2.0 or lower by systemd-analyze security;
#  - it answers a request;
#  - takes over a spool that the mailbox's account owns while a writer of
#    that account still has it open, waiting through its write lease until
#    the writer is done (CAP_LEASE), so that the writer's late append is
#    answered too;
#  - hands its replies to the mailbox's import file, readable by the mailbox;
#  - writes a failed run's own lines into the journal, and no older run's,
#    and a run that logged a warning its warnings, while a run that went well
#    writes nothing there;
#  - cannot change its own configuration, which stays root's;
#  - the path unit starts a run for a request written into the spool, with
#    no timer, and starts nothing while nothing changes;
#  - with the mailbox running, a request handed to it as mail is answered
#    and its reply handed back within 5 s of the mailbox's export (printed).
# Its verdict goes to /out/result ("PASSED" or "FAILED: why"), its trace to
# /out/check.log. The machine powers off when it ends.
set -u
exec > /out/check.log 2>&1
fail() { echo "FAILED: $*" | tee /out/result; exit 1; }

# ---- The package ------------------------------------------------------------------

dpkg -i /pkg/vorken_*.deb || fail "dpkg -i of the package"
entry=$(getent passwd vorken) || fail "the package made no account vorken"
echo "account: $entry"
uid=$(echo "$entry" | cut -d: -f3)
[ "$uid" -lt 1000 ] || fail "the account vorken is no system account (uid $uid)"
[ "$(echo "$entry" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "the account vorken has a login shell"
for unit in vorken.service vorken.timer vorken.path; do
  [ -f /lib/systemd/system/$unit ] || fail "the package installed no /lib/systemd/system/$unit"
done
for unit in vorken.timer vorken.path; do
  [ "$(systemctl is-enabled $unit)" = disabled ] || fail "the package left $unit $(systemctl is-enabled $unit)"
  systemctl is-active --quiet $unit && fail "the package started $unit"
done
[ -x /usr/share/vorken/fbb/wire-fbb.sh ] || fail "the package has no /usr/share/vorken/fbb/wire-fbb.sh"

# ---- Set up as the README does ----------------------------------------------

mkdir -p /srv/bbs/FILES /srv/vorken && cd /srv/vorken || fail "mkdir"
ln -s /srv/bbs C:
printf '%s\r\n' VORKEN.IN VORKEN.OUT VORKEN.TMP 'C:\FILES\' W1SRV > VORKEN.CFG
printf '%s\r\n' END > VEXO.CFG
install -o vorken -g vorken -m 640 /dev/null VORKEN.IN
chown root:vorken /srv/vorken && chmod 1775 /srv/vorken
runuser -u vorken -- vorken > /tmp/first-run || fail "the first run by hand"
grep -q 'No files to process' /tmp/first-run || fail "the first run by hand did not find the empty spool"
printf 'The first file.\r\n' > /srv/bbs/FILES/FIRST.TXT
printf 'The late file.\r\n' > /srv/bbs/FILES/LATE.TXT
bash /usr/share/vorken/fbb/wire-fbb.sh N0BBS.#NCA.CA.USA.NOAM N0OP || fail "the package's wire-fbb.sh"
systemctl daemon-reload
[ ! -e VORKEN.IN ] || fail "wire-fbb.sh left the set-up's own empty VORKEN.IN"
dpkg-statoverride --list /var/lib/ax25/fbb/mail | grep -q '^fbb ' ||
  fail "wire-fbb.sh gave the mailbox's directories to its account without dpkg-statoverride"
for file in VORKEN.CFG VEXO.CFG VORKEN.OPT; do
  [ "$(stat -c %U:%a $file)" = root:644 ] || fail "$file is $(stat -c %U:%a $file), not root:644"
done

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

# ---- The configuration is not the service's to change ---------------------------

# The sandbox keeps the configuration read-only, and the sticky directory
# keeps it root's: the service's own sandbox and account, running a shell
# that tries to write into it and to replace it, change nothing.
mkdir -p /etc/systemd/system/vorken.service.d
printf '%s\n' '[Service]' 'ExecStart=' \
  "ExecStart=/bin/sh -c 'echo X >> VORKEN.CFG; echo X > VORKEN.CFG.new; mv -f VORKEN.CFG.new VORKEN.CFG; rm -f VEXO.CFG'" \
  > /etc/systemd/system/vorken.service.d/zz-try.conf
systemctl daemon-reload
systemctl start vorken.service
rm -f /etc/systemd/system/vorken.service.d/zz-try.conf VORKEN.CFG.new
systemctl daemon-reload
systemctl reset-failed vorken.service 2> /dev/null
grep -q X VORKEN.CFG && fail "the service's account changed or replaced VORKEN.CFG"
[ -f VEXO.CFG ] || fail "the service's account removed VEXO.CFG"
[ "$(stat -c %U VORKEN.CFG)" = root ] || fail "VORKEN.CFG is no longer root's"

# ---- The path unit ------------------------------------------------------------

# A run that went well writes nothing into the journal.
# (Under systemd-nspawn, systemd may note after a failed run that it could
# not kill the unit's control group: the container's doing, not a run's.)
lines() {
  journalctl --sync 2> /dev/null
  journalctl -u vorken.service -o cat --no-pager | grep -vc 'Failed to kill control group'
}
started_at() { systemctl show -p ExecMainStartTimestampMonotonic --value vorken.service; }
sleep 1
journal_before=$(lines)
systemctl start vorken.path || fail "vorken.path does not start"
sleep 1
before=$(started_at)
sleep 5
[ "$(started_at)" = "$before" ] || fail "vorken.path started a run while nothing changed"
request KB6XYZ first.txt > /tmp/path-request
chmod 644 /tmp/path-request
rm -f $import
spool_start=$(date +%s%N)
runuser -u fbb -- sh -c "cat /tmp/path-request >> $spool"
for _ in $(seq 100); do [ -f $import ] && break; sleep 0.1; done
[ -f $import ] || { tail -n 20 VORKEN.LOG; fail "vorken.path did not start a run for a request in the spool"; }
echo "vorken.path: a request written into the spool was handed back in $(( ($(date +%s%N) - spool_start) / 1000000 )) ms"
grep -q 'File: FIRST.TXT' $import || fail "the path unit's run did not answer the request"
systemctl is-active --quiet vorken.timer && fail "the timer is active, so the start may not be the path unit's"
sleep 2
before=$(started_at)
sleep 5
[ "$(started_at)" = "$before" ] || fail "vorken.path started a run after its run, with nothing new"
journalctl --sync 2> /dev/null || true
[ "$(lines)" = "$journal_before" ] || { journalctl -u vorken.service -o cat --no-pager | tail -n 10;
  fail "runs that went well wrote into the journal"; }
rm -f $import

# A run that logged a warning copies it into the journal, with status 0.
printf '%s\r\n' 'M:\export\vorken.in' VORKEN.OUT VORKEN.TMP 'C:\FILE\' W1SRV > VORKEN.CFG
request W1XYZ first.txt > /tmp/typo-request && chmod 644 /tmp/typo-request
runuser -u fbb -- sh -c "cat /tmp/typo-request >> $spool"
for _ in $(seq 100); do [ -f $import ] && break; sleep 0.1; done
sleep 1
journalctl --sync 2> /dev/null || true
journalctl -u vorken.service -o cat --no-pager | tail -n 8
journalctl -u vorken.service -o cat --no-pager -p warning | grep -qF "the base directory 'C:\\FILE\\' does not exist" ||
  fail "a run that logged a warning did not copy it into the journal"
[ "$(systemctl show -p ExecMainStatus --value vorken.service)" = 0 ] || fail "a run with a warning did not end with status 0"
printf '%s\r\n' 'M:\export\vorken.in' VORKEN.OUT VORKEN.TMP 'C:\FILES\' W1SRV > VORKEN.CFG
rm -f $import

# ---- The live round trip --------------------------------------------------------

# The mailbox running, a request handed to it as mail: it imports on its
# minute and exports a minute later; the path unit starts VORKEN at once, and
# the reply must be in the import file within 5 s of the export. The export
# is seen as the spool growing or being taken over (a new inode).
systemctl start fbb.service || fail "fbb.service does not start again"
printf 'SP W1SRV < N0CALL\r\nfirst.txt\r\nPlease send it\r\n/EX\r\n' > /tmp/mail-request
chmod 644 /tmp/mail-request
runuser -u fbb -- cp /tmp/mail-request $import.new && mv $import.new $import
inode=$(stat -c %i $spool)
deadline=$((SECONDS + 200))
while [ -e $import ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
[ ! -e $import ] || fail "the mailbox did not import the request within 200 s"
echo "the mailbox imported the request"
while [ $SECONDS -lt $deadline ]; do
  now=$(stat -c %i:%s $spool 2> /dev/null)
  [ "${now%%:*}" != "$inode" ] || [ "${now#*:}" != 0 ] && break
  sleep 0.02
done
exported=$(date +%s%N)
[ $SECONDS -lt $deadline ] || fail "the mailbox did not export the request within 200 s"
while [ ! -e $import ] && [ $(( ($(date +%s%N) - exported) / 1000000 )) -lt 10000 ]; do sleep 0.02; done
handed=$(date +%s%N)
[ -e $import ] || fail "no reply in the import file 10 s after the mailbox's export"
latency=$(( (handed - exported) / 1000000 ))
grep -q 'File: FIRST.TXT' $import || fail "the import file holds no reply to the mailbox's request"
echo "latency from the mailbox's export to the reply handed back: $latency ms" | tee /out/latency
[ $latency -le 5000 ] || fail "the reply was handed back $latency ms after the export, not within 5 s"
systemctl stop vorken.path fbb.service
# A run the path unit started last (the mailbox took the reply in) ends first.
sleep 1
for _ in $(seq 100); do
  systemctl list-jobs --no-legend | grep -q vorken.service ||
    [ "$(systemctl show -p ActiveState --value vorken.service)" = activating ] || break
  sleep 0.1
done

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
# The journal of one invocation into FILE, looked at again for up to 10 s
# until it holds TEXT: on a busy machine the journal takes in a short run's
# last lines some time after the unit has settled.
journal_of() { # INVOCATION FILE TEXT
  for _ in $(seq 50); do
    journalctl --sync 2> /dev/null || true
    journalctl -o cat --no-pager _SYSTEMD_INVOCATION_ID="$1" > "$2"
    grep -q "$3" "$2" && return 0
    sleep 0.2
  done
  return 1
}
journal_of "$first" /tmp/first.journal 'Callsign to long'
found_first=$?
journal_of "$second" /tmp/second.journal "can't open 'VORKEN.CFG'"
found_second=$?
echo "--- journal of the first failed run"; cat /tmp/first.journal
echo "--- journal of the second failed run"; cat /tmp/second.journal
[ $found_first = 0 ] || fail "the journal of the first failed run lacks its stop"
[ $found_second = 0 ] || fail "the journal of the second failed run lacks its stop"
grep -q 'Callsign to long' /tmp/second.journal && fail "the journal of the second failed run shows the first run's lines"
grep -q 'Request accepted' /tmp/second.journal && fail "the journal of the second failed run shows the first run's requests"
systemctl reset-failed vorken.service || fail "systemctl reset-failed vorken.service"
[ "$(systemctl show -p ActiveState --value vorken.service)" = inactive ] || fail "reset-failed left the unit failed"

echo PASSED | tee /out/result
