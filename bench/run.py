#!/usr/bin/env python3
"""Times whole runs of vorken against plain system tools doing the least work a
run must do, and prints a table of the two and their ratio.

    bench/run.py build/default/vorken

A run must put its work copy and its replies on the disk before it lets the
spool go and before it reports success, so the honest yardstick for each
workload is cat of the same bytes followed by an fsync of its output; that
ratio is the main figure and is held against the goal. Bare cat follows on a
second line, for comparison.

Workloads (sizes from the environment, defaults in brackets):
  W-big    one request for a text file of LF and CR LF lines of about 70
           characters [BENCH_BIG_MIB=256]; baseline: cat of it appended to a
           file on the same disk.
  W-spool  one request whose body is BENCH_SPOOL_MIB [100] of such lines
           (some of them beginning with a slash, none with /EX), for a
           missing file; baseline: cat of the spool into a file.
  W-many   BENCH_FILES [20000] requests for as many distinct files of
           BENCH_FILE_KIB [2] under the base directory, in 100 directories,
           with a link table of BENCH_LINKS [100] pairs naming half of the
           requests; baseline: cat of the same files into one file via xargs.
  W-case   W-many with every request in small letters and every file on
           disk in capitals, all in one directory; baseline: W-many's time,
           the two runs taken in turn.
  W-report vorken --report over a run log of BENCH_REPORT_MIB [1024] of
           the lines real runs write (requests of 500 senders for 2000
           files, each answered, apologised for or listed; a stop every 50th
           run; 256 days), the span covering all of it; baseline: grep -c
           'wants file' over the same log. 0 leaves it out.
  W-body   W-many's BENCH_FILES requests written as messages of 10
           requests each, the title and 9 GET lines of the body
           (MAXFILES 10); baseline: the same requests as titles, one a
           message, the two runs taken in turn.
  W-find   one FIND request over a served tree of BENCH_FIND_FILES
           [100000] empty files in 100 directories, each directory's
           FILES.BBS describing all of its files (FIND ON, DESCRIPTIONS
           ON); baseline: grep -ri of the same word over the same FILES.BBS
           files.
  W-7plus  one request for a random binary of BENCH_BINARY_MIB [7] under
           BINARY 7PLUS, PARTSIZE 36000 and MAXPARTS 255 (235 parts of 505
           lines: 7PLUS carries at most 255 of 512); baseline: cat of a copy
           of the reply file the run wrote, into a file, and an fsync.
  W-uu     the same binary under BINARY UUENCODE, whole; baselines: the same
           cat of its encoded copy, and sharutils' uuencode of the file into
           a file, and an fsync (the same work by the tool made for it).
  W-uu-parts  the same in parts: PARTSIZE 36000, 580 lines a part; the same
           two baselines.
  memory   peak resident memory of the W-big and W-spool runs, of the
           same request for a BENCH_HUGE_MIB [1024] file (0 leaves that run
           out), of one LISTMAX 100000 listing of the large listing
           directory below, and of W-report's report and of the same over
           an eighth of its log.

Scaling rows: the cost of one request at a large size over its cost at a
small one, the two taken in turn in the same run; flat is 1.0x.
  links    BENCH_SCALE_REQUESTS [5000] requests, every one through the link
           table, with a table of 10 and of BENCH_SCALE_LINKS [10000] pairs.
  served   W-case with BENCH_SCALE_REQUESTS requests, in a served directory
           of 100 and of BENCH_SCALE_ENTRIES [100000] entries.
  listing  BENCH_LISTING_REQUESTS [20000] listing requests for masks that
           match 10 names each, in a directory of 100 and of
           BENCH_SCALE_ENTRIES; a second line gives the same at
           BENCH_SCALE_REQUESTS. A run reads a listed directory once (the
           kernel takes about 34 ms for 100,000 entries), so at few requests
           that cost of the run shows in the cost of each.
  spool    W-many's kind of request, a spool of BENCH_SCALE_REQUESTS and of
           ten times as many.

Each timing is the median of BENCH_REPS [5] runs, page cache warm, every
output file removed and the disk synced before each run, ours and the
baselines' taken in turn. The load average before and after is printed: the
figures are only worth comparing on a quiet machine. The scratch directory is
made under $TMPDIR (or /tmp) and removed at the end unless BENCH_KEEP=1.
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
SPOOL = "VORKEN.IN"
REPLY = "VORKEN.OUT"
WORK = "VORKEN.TMP"
LOG = "VORKEN.LOG"
OUTPUTS = (REPLY, WORK, LOG, SPOOL, "BASELINE.OUT")


def setting(name, default):
    return int(os.environ.get(name, default))


REPS = setting("BENCH_REPS", 5)
BIG_MIB = setting("BENCH_BIG_MIB", 256)
HUGE_MIB = setting("BENCH_HUGE_MIB", 1024)
SPOOL_MIB = setting("BENCH_SPOOL_MIB", 100)
SPOOL_MSG_KIB = setting("BENCH_SPOOL_MSG_KIB", 64)
FILES = setting("BENCH_FILES", 20000)
FILE_KIB = setting("BENCH_FILE_KIB", 2)
LINKS = setting("BENCH_LINKS", 100)
DIRECTORIES = 100
SCALE_REQUESTS = setting("BENCH_SCALE_REQUESTS", 5000)
SCALE_LINKS = setting("BENCH_SCALE_LINKS", 10000)
SCALE_ENTRIES = setting("BENCH_SCALE_ENTRIES", 100000)
LISTING_REQUESTS = setting("BENCH_LISTING_REQUESTS", 20000)
REPORT_MIB = setting("BENCH_REPORT_MIB", 1024)
FIND_FILES = setting("BENCH_FIND_FILES", 100000)
BINARY_MIB = setting("BENCH_BINARY_MIB", 7)


# ---- Generating the workloads -------------------------------------------------

def text_lines(count, seed):
    """Lines of 60 to 80 characters; every other one ends CR LF, and now and
    then one begins with a slash, as the reply's /EX guard must see."""
    words = ["packet", "radio", "BBS", "frequency", "antenna", "QSO", "net",
             "repeater", "73", "de", "W1XYZ", "bandplan", "simplex", "node"]
    lines = []
    for i in range(count):
        n = seed + i
        length = 60 + (n * 7919) % 21
        body = []
        size = 0
        k = n
        while size < length:
            w = words[k % len(words)]
            body.append(w)
            size += len(w) + 1
            k = k * 31 + 7
        line = " ".join(body)[:length]
        if n % 997 == 0:
            line = "/ex " + line[4:]
        lines.append(line + ("\r\n" if n % 2 else "\n"))
    return "".join(lines).encode()


def write_text_file(path, size):
    chunk = text_lines(60000, 1)  # about 4 MiB, cut at line ends below
    with open(path, "wb") as f:
        left = size
        while left >= len(chunk):
            f.write(chunk)
            left -= len(chunk)
        if left:
            cut = chunk.rfind(b"\n", 0, left) + 1
            f.write(chunk[:cut])


def request(name, route_bbs="N0BBS"):
    return ("SP W1SRV @ W1SRV < N0CALL\r\n" + name + "\r\n" +
            "R:261221/0939Z @:" + route_bbs + ".#NCA.CA.USA.NOAM #:101\r\n" +
            "/EX\r\n").encode()


def write_config(bbs, links, target_of):
    with open(os.path.join(bbs, "VORKEN.CFG"), "wb") as f:
        f.write(b"VORKEN.IN\r\nVORKEN.OUT\r\nVORKEN.TMP\r\nFILES\\\r\nW1SRV\r\n")
    with open(os.path.join(bbs, "VEXO.CFG"), "wb") as f:
        for j in range(links):
            f.write(("LNK%02d %s\r\n" % (j, target_of(j))).encode())
        f.write(b"END\r\n")


def make_bbs(root, name):
    bbs = os.path.join(root, name)
    os.makedirs(os.path.join(bbs, "FILES"))
    return bbs


def make_big(root, name, mib):
    bbs = make_bbs(root, name)
    write_config(bbs, LINKS, lambda j: "FILES\\D%02d\\" % j)
    write_text_file(os.path.join(bbs, "FILES", "BIG.TXT"), mib * MIB)
    with open(os.path.join(bbs, "SPOOL.SRC"), "wb") as f:
        f.write(request("BIG.TXT"))
    return bbs


def make_binary(root, name, options):
    """A random binary and one request for it, under `options`."""
    bbs = make_bbs(root, name)
    write_config(bbs, 0, None)
    with open(os.path.join(bbs, "VORKEN.OPT"), "wb") as f:
        f.write(options)
    rng = random.Random(29)
    with open(os.path.join(bbs, "FILES", "BIG.ZIP"), "wb") as f:
        f.write(b"PK\x03\x04")
        for _ in range(BINARY_MIB):
            f.write(rng.randbytes(MIB))
    with open(os.path.join(bbs, "SPOOL.SRC"), "wb") as f:
        f.write(request("BIG.ZIP"))
    return bbs


def encoded_copy(vorken, bbs):
    """The baseline's bytes: what a run writes, kept beside the workload."""
    run_ours(vorken, bbs)
    shutil.copyfile(os.path.join(bbs, REPLY), os.path.join(bbs, "ENCODED.SRC"))


def replies_in(bbs):
    return count_in_file(os.path.join(bbs, REPLY), b" BBS\r\n\r\n")


def make_spool(root):
    """One request whose body is SPOOL_MIB of text: a user who pasted a long
    file into his message. The lines the reply guard would stuff begin with a
    path here instead, since /EX in the first column ends a message."""
    bbs = make_bbs(root, "spool")
    write_config(bbs, LINKS, lambda j: "FILES\\D%02d\\" % j)
    chunk = text_lines(60000, 1).replace(b"\n/ex ", b"\n/fil")
    head = request("nosuch\\long.txt")
    with open(os.path.join(bbs, "SPOOL.SRC"), "wb") as f:
        f.write(head[: -len(b"/EX\r\n")])
        left = SPOOL_MIB * MIB
        while left > 0:
            part = chunk if left >= len(chunk) else chunk[: chunk.rfind(b"\n", 0, left) + 1]
            f.write(part)
            left -= len(chunk)
        f.write(b"/EX\r\n")
    return bbs


def file_text(i):
    line = ("file %05d " % i).encode() + b"x" * 58 + b"\r\n"
    return (line * (FILE_KIB * 1024 // len(line) + 1))[: FILE_KIB * 1024]


def make_many(root):
    """Files FILES/Dnn/Fiiiii.TXT; LNKnn names FILES\\Dnn\\. Request i goes
    through the link table when i is even."""
    bbs = make_bbs(root, "many")
    write_config(bbs, LINKS, lambda j: "FILES\\D%02d\\" % (j % DIRECTORIES))
    for d in range(DIRECTORIES):
        os.mkdir(os.path.join(bbs, "FILES", "D%02d" % d))
    names, requests = [], []
    for i in range(FILES):
        d = i % DIRECTORIES
        rel = os.path.join("FILES", "D%02d" % d, "F%05d.TXT" % i)
        with open(os.path.join(bbs, rel), "wb") as f:
            f.write(file_text(i))
        names.append(rel)
        if i % 2 == 0 and LINKS > 0:
            requests.append(request("LNK%02d\\F%05d.TXT" % (i % min(LINKS, DIRECTORIES), i)))
        else:
            requests.append(request("D%02d\\F%05d.TXT" % (d, i)))
    write_list_and_spool(bbs, names, requests)
    return bbs


def make_body(root, name, per_message):
    """W-many's files and requests, without links; `per_message` requests a
    message: the title and GET lines in the body (1: titles alone)."""
    bbs = make_bbs(root, name)
    write_config(bbs, 0, None)
    if per_message > 1:
        with open(os.path.join(bbs, "VORKEN.OPT"), "wb") as f:
            f.write(b"MAXFILES %d\r\n" % per_message)
    for d in range(DIRECTORIES):
        os.mkdir(os.path.join(bbs, "FILES", "D%02d" % d))
    names = []
    for i in range(FILES):
        rel = os.path.join("FILES", "D%02d" % (i % DIRECTORIES), "F%05d.TXT" % i)
        with open(os.path.join(bbs, rel), "wb") as f:
            f.write(file_text(i))
        names.append("D%02d\\F%05d.TXT" % (i % DIRECTORIES, i))
    requests = []
    for m in range(0, FILES, per_message):
        message = request(names[m])
        body = "".join("GET %s\r\n" % n for n in names[m + 1: m + per_message]).encode()
        requests.append(message[: -len(b"/EX\r\n")] + body + b"/EX\r\n")
    write_list_and_spool(bbs, [], requests)
    return bbs


FIND_WORD = "repeater"


def make_find(root):
    """FIND_FILES empty files in 100 directories, each with a FILES.BBS that
    describes every file; one FIND request for a word 1 in 100 descriptions
    hold."""
    bbs = make_bbs(root, "find")
    write_config(bbs, 0, None)
    with open(os.path.join(bbs, "VORKEN.OPT"), "wb") as f:
        f.write(b"FIND ON\r\nDESCRIPTIONS ON\r\n")
    topics = ["packet radio", "antenna", "bandplan", "simplex net", "node list", "QSO party"]
    for d in range(DIRECTORIES):
        directory = os.path.join(bbs, "FILES", "D%02d" % d)
        os.mkdir(directory)
        lines = []
        for i in range(d, FIND_FILES, DIRECTORIES):
            open(os.path.join(directory, "F%06d.TXT" % i), "wb").close()
            topic = FIND_WORD if i % 100 == 7 else topics[i % len(topics)]
            lines.append("F%06d.TXT  Notes on %s, file %d of the %s collection\r\n" % (i, topic, i, topics[d % 6]))
        with open(os.path.join(directory, "FILES.BBS"), "w") as f:
            f.write("".join(lines))
    write_list_and_spool(bbs, [], [request("FIND " + FIND_WORD)])
    return bbs


def make_case(root):
    """All files in FILES/ALL in capitals; every LNKnn names FILES\\ALL\\ and
    every request is in small letters."""
    bbs = make_bbs(root, "case")
    write_config(bbs, LINKS, lambda j: "FILES\\ALL\\")
    os.mkdir(os.path.join(bbs, "FILES", "ALL"))
    names, requests = [], []
    for i in range(FILES):
        rel = os.path.join("FILES", "ALL", "F%05d.TXT" % i)
        with open(os.path.join(bbs, rel), "wb") as f:
            f.write(file_text(i))
        names.append(rel)
        if i % 2 == 0 and LINKS > 0:
            requests.append(request("lnk%02d\\f%05d.txt" % (i % LINKS, i)))
        else:
            requests.append(request("all\\f%05d.txt" % i))
    write_list_and_spool(bbs, names, requests)
    return bbs


def make_linked(root, name, links, count):
    """`count` requests, each through the link table of `links` pairs: key j
    names FILES\\Dnn\\ for nn = j mod 10, and the requests use keys from
    the whole table, so a table read from its start for each would show."""
    bbs = make_bbs(root, name)
    write_config(bbs, 0, None)
    with open(os.path.join(bbs, "VEXO.CFG"), "wb") as f:
        for j in range(links):
            f.write(("LNK%05d FILES\\D%02d\\\r\n" % (j, j % 10)).encode())
        f.write(b"END\r\n")
    for d in range(10):
        os.mkdir(os.path.join(bbs, "FILES", "D%02d" % d))
    requests = []
    for i in range(count):
        with open(os.path.join(bbs, "FILES", "D%02d" % (i % 10), "F%05d.TXT" % i), "wb") as f:
            f.write(file_text(i))
        key = i % 10 + 10 * ((i * 7919) % (links // 10))
        requests.append(request("LNK%05d\\F%05d.TXT" % (key, i)))
    write_list_and_spool(bbs, [], requests)
    return bbs


def make_served(root, name, entries, count):
    """W-case in one directory of `entries` entries: `count` requests in small
    letters, half through the link table, spread over the directory; the
    files asked for hold 2 KiB, the others nothing."""
    bbs = make_bbs(root, name)
    write_config(bbs, LINKS, lambda j: "FILES\\ALL\\")
    os.mkdir(os.path.join(bbs, "FILES", "ALL"))
    asked = [(i * entries // count) % entries if entries >= count else i % entries for i in range(count)]
    wanted = set(asked)
    for e in range(entries):
        with open(os.path.join(bbs, "FILES", "ALL", "F%06d.TXT" % e), "wb") as f:
            if e in wanted:
                f.write(file_text(e))
    requests = []
    for i, e in enumerate(asked):
        if i % 2 == 0 and LINKS > 0:
            requests.append(request("lnk%02d\\f%06d.txt" % (i % LINKS, e)))
        else:
            requests.append(request("all\\f%06d.txt" % e))
    write_list_and_spool(bbs, [], requests)
    return bbs


def make_listed(root, name, entries, count):
    """`count` listing requests in a directory of `entries` empty files,
    each for a mask that matches 10 of them."""
    bbs = make_bbs(root, name)
    write_config(bbs, LINKS, lambda j: "FILES\\D%02d\\" % j)
    with open(os.path.join(bbs, "VORKEN.OPT"), "wb") as f:
        f.write(b"LISTINGS ON\r\n")
    os.mkdir(os.path.join(bbs, "FILES", "BIG"))
    for e in range(entries):
        open(os.path.join(bbs, "FILES", "BIG", "F%05d.TXT" % e), "wb").close()
    write_listing_spool(bbs, count)
    return bbs


def write_listing_spool(bbs, count):
    write_list_and_spool(bbs, [], [request("BIG\\F%04d?.TXT" % (i % 10)) for i in range(count)])


def make_spooled(root, name, files, count):
    """W-many's requests, `count` of them over `files` files in 100
    directories, half through a link table of 100 pairs."""
    bbs = make_bbs(root, name)
    write_config(bbs, LINKS, lambda j: "FILES\\D%02d\\" % (j % DIRECTORIES))
    for d in range(DIRECTORIES):
        os.mkdir(os.path.join(bbs, "FILES", "D%02d" % d))
    for i in range(files):
        with open(os.path.join(bbs, "FILES", "D%02d" % (i % DIRECTORIES), "F%05d.TXT" % i), "wb") as f:
            f.write(file_text(i))
    requests = []
    for n in range(count):
        i = n % files
        if n % 2 == 0 and LINKS > 0:
            requests.append(request("LNK%02d\\F%05d.TXT" % (i % min(LINKS, DIRECTORIES), i)))
        else:
            requests.append(request("D%02d\\F%05d.TXT" % (i % DIRECTORIES, i)))
    write_list_and_spool(bbs, [], requests)
    return bbs


def write_list_and_spool(bbs, names, requests):
    with open(os.path.join(bbs, "FILES.LST"), "w") as f:
        f.write("\n".join(names) + "\n")
    with open(os.path.join(bbs, "SPOOL.SRC"), "wb") as f:
        f.write(b"".join(requests))


# ---- Running and timing --------------------------------------------------------

# ---- The run log for W-report ------------------------------------------------

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
REPORT_DAYS = 256
REPORT_FIRST = (2026, 1, 1)


def log_runs(day_stamp, runs):
    """The lines of `runs` runs of 20 requests on one day, as a run writes
    them; every 50th run a stop at start-up before its requests."""
    out = []
    for r in range(runs):
        stamp = "%s %02d:%02d:%02d 2026" % (day_stamp, r // 60 % 24, r % 60, r % 60)
        if r % 50 == 7:
            out.append("PELDRAN: FATAL ERROR: can't open 'VORKEN.CFG'\r\n"
                       "This file MUST exist for the VORKEN Server to function\r\n\r\n"
                       "PELDRAN: the run ended with status 255 on %s\r\n"
                       "PELDRAN: REASON: opening 'VORKEN.CFG': open 'VORKEN.CFG': No such file or directory\r\n"
                       % stamp)
            continue
        for q in range(20):
            i = r * 20 + q
            name = "D%02d\\F%05d.TXT" % (i % 100, i * 7 % 2000)
            out.append("\r\n\r\n Request accepted on %s\r\n K%dXYZ @ N0BBS.#NCA.CA.USA.NOAM wants file: %s \r\n"
                       % (stamp, i * 13 % 500, name))
            kind = i % 20
            if kind < 16:
                out.append(" File: %s sucessfully processed %d bytes \r\n" % (name, 1000 + i % 5000))
            elif kind < 18:
                out.append(" PELDRAN: ERROR: can't open '%s'\r\n" % name)
            elif kind < 19:
                out.append(" File: %s listed 10 of 12 entries \r\n" % name)
            else:
                out.append(" PELDRAN: ERROR: too large to send '%s' 90000 bytes, limit 64000\r\n" % name)
        out.append(" All files have been processed \r\n\r\n")
    return "".join(out).encode()


def make_log(path, mib):
    """A run log of about `mib` MiB spread over REPORT_DAYS days; gives the
    first and the last day as YYYY-MM-DD."""
    import datetime
    first = datetime.date(*REPORT_FIRST)
    per_day = mib * MIB // REPORT_DAYS
    template = log_runs("Thu Jan 01", 100)
    with open(path, "wb") as f:
        for d in range(REPORT_DAYS):
            day = first + datetime.timedelta(days=d)
            stamp = ("%s %s %02d" % (day.strftime("%a"), MONTHS[day.month - 1], day.day)).encode()
            chunk = template.replace(b"Thu Jan 01", stamp)
            left = per_day
            while left > 0:
                f.write(chunk)
                left -= len(chunk)
    return first.isoformat(), (first + datetime.timedelta(days=REPORT_DAYS - 1)).isoformat()


def measure_report(vorken, root, mib):
    """vorken --report and grep -c over one log, taken in turn; the
    medians, and the report's peak memory."""
    path = os.path.join(root, "VORKEN.LOG")
    first, last = make_log(path, mib)
    ours, base, peak = [], [], None
    report = [vorken, "--report", "--log", path, "--since", first, "--until", last]
    grep = ["grep", "-c", "wants file", path]
    # Both write to a file: grep stops at its first match when its output
    # is /dev/null.
    timed(grep, root, stdout="GREP.OUT")  # the page cache warm for both
    for _ in range(REPS):
        seconds, rss, status = timed(report, root, stdout="REPORT.OUT")
        if status != 0:
            sys.exit("vorken --report exited with status %d" % status)
        ours.append(seconds)
        peak = rss if peak is None or (rss is not None and rss > peak) else peak
        base.append(timed(grep, root, stdout="GREP.OUT")[0])
    for name in (path, os.path.join(root, "GREP.OUT"), os.path.join(root, "REPORT.OUT")):
        os.unlink(name)
    return statistics.median(ours), statistics.median(base), peak


def reset(bbs):
    """Every output of an earlier run removed, a fresh spool in place, and
    nothing left dirty in the page cache to be written back during a run."""
    for name in OUTPUTS:
        try:
            os.unlink(os.path.join(bbs, name))
        except FileNotFoundError:
            pass
    # A run renames the spool aside and deletes it; a second link keeps the
    # source, and nothing has to be copied (and written back) between runs.
    os.link(os.path.join(bbs, "SPOOL.SRC"), os.path.join(bbs, SPOOL))
    os.sync()


# The peak memory a parent learns from wait4 is useless here: a child that
# Python starts carries Python's own peak across its exec. GNU time forks the
# program from its own small image, so the figure it reports is the program's.
GNU_TIME = "/usr/bin/time"


def timed(argv, cwd, stdout=None):
    """Runs one child; gives (seconds, peak resident KiB or None, exit status)."""
    out = subprocess.DEVNULL
    if stdout is not None:
        out = os.open(os.path.join(cwd, stdout), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    rss_file = os.path.join(cwd, "PEAK.RSS")
    if os.access(GNU_TIME, os.X_OK):
        argv = [GNU_TIME, "-f", "%M", "-o", rss_file] + argv
    start = time.perf_counter()
    status = subprocess.call(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out)
    seconds = time.perf_counter() - start
    if stdout is not None:
        os.close(out)
    rss = None
    if os.path.exists(rss_file):
        with open(rss_file) as f:
            # GNU time says so when the child did not exit 0; the figure is last.
            rss = int(f.read().split()[-1])
        os.unlink(rss_file)
    return seconds, rss, status


def run_ours(vorken, bbs):
    reset(bbs)
    seconds, rss, status = timed([vorken], bbs)
    if status != 0:
        sys.exit("vorken exited with status %d in %s" % (status, bbs))
    return seconds, rss


def run_baseline(argv, bbs):
    reset(bbs)
    seconds, _, status = timed(argv, bbs, stdout="BASELINE.OUT")
    if status != 0:
        sys.exit("baseline %s exited with status %d" % (argv, status))
    return seconds


def count_in_file(path, pattern):
    """Occurrences of a pattern, read a block at a time: a reply file may be
    larger than is sensible to hold."""
    count, tail = 0, b""
    with open(path, "rb") as f:
        while block := f.read(16 * MIB):
            data = tail + block
            count += data.count(pattern)
            # Keep what could be the start of a pattern the block cut short.
            tail = data[-(len(pattern) - 1):]
    return count


def check_replies(bbs, files, apologies):
    """A benchmark that times the wrong work is worse than none: every request
    must have been answered the way the workload means."""
    sorry = count_in_file(os.path.join(bbs, REPLY), b"Sorry the server could not process")
    served = count_in_file(os.path.join(bbs, REPLY), b" BBS\r\n\r\n")
    if sorry != apologies or served != files + apologies:
        sys.exit("%s: %d replies, %d apologies; expected %d and %d" %
                 (bbs, served, sorry, files + apologies, apologies))


def measure(vorken, bbs, baselines, served, apologies):
    """Median seconds of ours and of each baseline, runs taken in turn after
    one untimed warm-up of each (whose replies are checked); also our largest
    peak resident memory."""
    run_ours(vorken, bbs)
    check_replies(bbs, served, apologies)
    for argv in baselines:
        run_baseline(argv, bbs)
    ours, base, rss = [], [[] for _ in baselines], 0
    for _ in range(REPS):
        seconds, peak = run_ours(vorken, bbs)
        ours.append(seconds)
        rss = max(rss, peak) if peak is not None and rss is not None else None
        for times, argv in zip(base, baselines):
            times.append(run_baseline(argv, bbs))
    return statistics.median(ours), [statistics.median(t) for t in base], rss


def measure_scaling(vorken, small, large, small_count, large_count):
    """Median seconds per request of the small and the large workload, runs
    taken in turn after one checked warm-up of each; also the peak memory."""
    peaks = []
    for bbs, count in ((small, small_count), (large, large_count)):
        run_ours(vorken, bbs)
        check_replies(bbs, count, 0)
    times = ([], [])
    for _ in range(REPS):
        for k, bbs in enumerate((small, large)):
            seconds, peak = run_ours(vorken, bbs)
            times[k].append(seconds)
            peaks.append(peak)
    per_small = statistics.median(times[0]) / small_count
    per_large = statistics.median(times[1]) / large_count
    peak = None if None in peaks else max(peaks)
    return per_small, per_large, peak


def listing_peak(vorken, bbs):
    """Peak memory of one LISTMAX 100000 listing of the whole directory."""
    with open(os.path.join(bbs, "VORKEN.OPT"), "wb") as f:
        f.write(b"LISTINGS ON\r\nLISTMAX 100000\r\n")
    with open(os.path.join(bbs, "SPOOL.SRC"), "wb") as f:
        f.write(request("BIG\\*"))
    _, rss = run_ours(vorken, bbs)
    check_replies(bbs, 1, 0)
    return rss


def cat_baselines(command):
    """The command alone, and the command with its output put on the disk."""
    return [["sh", "-c", command + " && sync BASELINE.OUT"], ["sh", "-c", command]]


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


# ---- The table -----------------------------------------------------------------

def row(workload, ours, baseline_name, base, target):
    ratio = ours / base
    verdict = "met" if ratio <= target else "NOT met"
    print("%-30s %9.3f  %-28s %9.3f  %6.2fx  %s (<= %.2fx)" %
          (workload, ours, baseline_name, base, ratio, verdict, target))


def second_row(ours, baseline_name, base):
    print("%-30s %9.3f  %-28s %9.3f  %6.2fx  (for comparison)" %
          ("  same", ours, baseline_name, base, ours / base))


def scaling_row(what, per_small, per_large, target):
    ratio = per_large / per_small
    verdict = "met" if ratio <= target else "NOT met"
    print("%-44s %8.1f us %8.1f us  %6.2fx  %s (<= %.1fx)" %
          (what, per_small * 1e6, per_large * 1e6, ratio, verdict, target))


def memory_row(workload, kib, limit):
    if kib is None:
        print("  %-26s unknown (needs %s)" % (workload, GNU_TIME))
    else:
        print("  %-26s %9d KiB  %s" % (workload, kib, "met" if kib < limit else "NOT met"))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/run.py PATH/TO/vorken")
    vorken = os.path.abspath(sys.argv[1])
    if not os.access(vorken, os.X_OK):
        sys.exit("not an executable: " + vorken)
    root = tempfile.mkdtemp(prefix="vorken-bench-")
    try:
        print("generating workloads in %s ..." % root, flush=True)
        big = make_big(root, "big", BIG_MIB)
        spool = make_spool(root)
        many = make_many(root)
        case = make_case(root)
        os.sync()

        print("timing, median of %d runs each; %s ..." % (REPS, load()), flush=True)
        big_ours, (big_sync, big_cat), big_rss = measure(
            vorken, big, cat_baselines("cat FILES/BIG.TXT"), 1, 0)
        spool_ours, (spool_sync, spool_cat), spool_rss = measure(
            vorken, spool, cat_baselines("cat SPOOL.SRC"), 0, 1)
        many_ours, (many_sync, many_cat), _ = measure(
            vorken, many, cat_baselines("xargs -a FILES.LST cat"), FILES, 0)
        # W-case's yardstick is W-many itself, so the two are taken in turn
        # like any workload and its baseline.
        many_turn, case_turn, _ = measure_scaling(vorken, many, case, FILES, FILES)
        n = SCALE_REQUESTS
        scaling = []
        pair = (make_linked(root, "links-small", 10, n), make_linked(root, "links-large", SCALE_LINKS, n))
        os.sync()
        scaling.append(("link table: %d vs 10 pairs" % SCALE_LINKS,) + measure_scaling(vorken, *pair, n, n))
        for bbs in pair:
            shutil.rmtree(bbs)
        pair = (make_served(root, "served-small", 100, n), make_served(root, "served-large", SCALE_ENTRIES, n))
        os.sync()
        scaling.append(("W-case: directory of %d vs 100" % SCALE_ENTRIES,) + measure_scaling(vorken, *pair, n, n))
        for bbs in pair:
            shutil.rmtree(bbs)
        pair = (make_listed(root, "listed-small", 100, n), make_listed(root, "listed-large", SCALE_ENTRIES, n))
        os.sync()
        few_listings = measure_scaling(vorken, *pair, n, n)
        for bbs in pair:
            write_listing_spool(bbs, LISTING_REQUESTS)
        scaling.append(("listings: directory of %d vs 100" % SCALE_ENTRIES,) +
                       measure_scaling(vorken, *pair, LISTING_REQUESTS, LISTING_REQUESTS))
        listing_rss = listing_peak(vorken, pair[1])
        for bbs in pair:
            shutil.rmtree(bbs)
        pair = (make_spooled(root, "spool-small", n, n), make_spooled(root, "spool-large", n, 10 * n))
        os.sync()
        scaling.append(("spool: %d vs %d requests" % (10 * n, n),) + measure_scaling(vorken, *pair, n, 10 * n))
        for bbs in pair:
            shutil.rmtree(bbs)

        bodies = (make_body(root, "titles", 1), make_body(root, "bodies", 10))
        os.sync()
        titles_turn, bodies_turn, _ = measure_scaling(vorken, *bodies, FILES, FILES)
        for bbs in bodies:
            shutil.rmtree(bbs)
        find = make_find(root)
        os.sync()
        find_ours, (find_grep,), find_rss = measure(
            vorken, find, [["sh", "-c", "grep -ri '%s' FILES/*/FILES.BBS" % FIND_WORD]], 1, 0)
        shutil.rmtree(find)

        report_times = None
        if REPORT_MIB > 0:
            report_times = measure_report(vorken, root, REPORT_MIB)
            small_report = measure_report(vorken, root, max(1, REPORT_MIB // 8))
        binaries = []
        for label, options in (("W-7plus", b"BINARY 7PLUS\r\nPARTSIZE 36000\r\nMAXPARTS 255\r\n"),
                               ("W-uu", b"BINARY UUENCODE\r\n"),
                               ("W-uu-parts", b"BINARY UUENCODE\r\nPARTSIZE 36000\r\nMAXPARTS 100000\r\n")):
            bbs = make_binary(root, label, options)
            os.sync()
            encoded_copy(vorken, bbs)
            baselines = cat_baselines("cat ENCODED.SRC")[:1]
            if label != "W-7plus":
                baselines.append(["sh", "-c", "uuencode FILES/BIG.ZIP BIG.ZIP && sync BASELINE.OUT"])
            binaries.append((label, bbs) + measure(vorken, bbs, baselines, replies_in(bbs), 0))
            shutil.rmtree(bbs)

        huge_rss = None
        if HUGE_MIB > 0:
            shutil.rmtree(big)
            huge = make_big(root, "huge", HUGE_MIB)
            os.sync()
            _, _, huge_rss = measure(vorken, huge, [], 1, 0)
            shutil.rmtree(huge)
        print("done; %s\n" % load())

        print("%-30s %9s  %-28s %9s  %7s  %s" % ("workload", "ours (s)", "baseline", "base (s)", "ratio", "goal"))
        row("W-big %d MiB" % BIG_MIB, big_ours, "cat >> file; fsync file", big_sync, 1.1)
        second_row(big_ours, "cat >> file", big_cat)
        row("W-spool %d MiB body" % SPOOL_MIB, spool_ours, "cat > file; fsync file", spool_sync, 1.1)
        second_row(spool_ours, "cat > file", spool_cat)
        row("W-many %d files" % FILES, many_ours, "xargs cat > file; fsync", many_sync, 1.05)
        second_row(many_ours, "xargs cat > file", many_cat)
        row("W-case %d files" % FILES, case_turn * FILES, "W-many (ours, in turn)", many_turn * FILES, 1.05)
        row("W-body %d requests" % FILES, bodies_turn * FILES, "the same as titles, in turn",
            titles_turn * FILES, 1.1)
        row("W-find %d described" % FIND_FILES, find_ours, "grep -ri over the FILES.BBS", find_grep, 1.5)
        if report_times:
            row("W-report %d MiB log" % REPORT_MIB, report_times[0], "grep -c 'wants file'", report_times[1], 1.5)
        for label, _, ours, bases, _ in binaries:
            row("%s %d MiB binary" % (label, BINARY_MIB), ours, "cat encoded > file; fsync", bases[0], 1.2)
            if len(bases) > 1:
                row("  same", ours, "uuencode > file; fsync", bases[1], 1.0)
        print("\n%-44s %11s %11s  %7s  %s" % ("scaling: cost per request", "small", "large", "ratio", "goal"))
        for what, per_small, per_large, _ in scaling:
            scaling_row(what, per_small, per_large, 1.2)
            if what.startswith("listings"):
                print("%-44s %8.1f us %8.1f us  %6.2fx  (for comparison)" %
                      ("  same, %d requests (once-a-run read)" % n, few_listings[0] * 1e6,
                       few_listings[1] * 1e6, few_listings[1] / few_listings[0]))
        limit = 16 * 1024
        print("\npeak resident memory of our run (goal: under %d KiB, flat):" % limit)
        memory_row("W-big %d MiB file" % BIG_MIB, big_rss, limit)
        memory_row("W-spool %d MiB body" % SPOOL_MIB, spool_rss, limit)
        if HUGE_MIB > 0:
            memory_row("W-big %d MiB file" % HUGE_MIB, huge_rss, limit)
        for what, _, _, peak in scaling:
            memory_row(what, peak, limit)
        memory_row("one listing of %d entries" % SCALE_ENTRIES, listing_rss, limit)
        memory_row("FIND over %d described" % FIND_FILES, find_rss, limit)
        if report_times:
            memory_row("--report, %d MiB log" % REPORT_MIB, report_times[2], limit)
            memory_row("--report, %d MiB log" % max(1, REPORT_MIB // 8), small_report[2], limit)
        for label, _, _, _, peak in binaries:
            memory_row("%s %d MiB binary" % (label, BINARY_MIB), peak, limit)
        print("\ncores (nproc): %d" % len(os.sched_getaffinity(0)))
    finally:
        if os.environ.get("BENCH_KEEP") == "1":
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
