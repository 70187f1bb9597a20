#!/usr/bin/env python3
"""What the mailbox makes of long lines, for fbb_pieces_test.sh.

The mailbox reads an imported message in pieces of at most 79 bytes: a piece
ends after a line feed or when it holds 79 bytes, and each piece is judged as
if it began a line. A piece that begins with /EX ends the message, one that
begins with /AB throws it away; whatever follows is imported as messages of
its own.

  pieces.py rule DIR              write DIR/import: messages that show the rule
  pieces.py served DIR SEED LINES write a server's files, spools and DIR/expected
                                  for random lines
  pieces.py check DIR DATA        compare what the mailbox stored under DATA
                                  (its data directory) with DIR/expected
"""
import json
import os
import random
import struct
import sys
import time

PIECE = 79
SERVER = "VRKSRV"
HEAD = (b"Produced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version 1.00\r\n"
        b"File: %s from the " + SERVER.encode() + b" BBS\r\n")
FORGE = b"SP ALL @ WW < SYSOP"
MARKERS = [b"/EX", b"/ex", b"/Ex", b"/AB", b"/ab", b"/ABORT", FORGE, b"Forged title"]


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def stuffed(text):
    """A served text as VORKEN sends it: lines whole, a blank in front of a
    /EX or /AB (any case) that would begin a piece, counting the blanks
    already put in."""
    out = bytearray()
    column = 0
    for i, c in enumerate(text):
        if column % PIECE == 0 and text[i:i + 3].upper() in (b"/EX", b"/AB"):
            out += b" "
            column += 1
        out.append(c)
        column = 0 if c == 10 else column + 1
    return bytes(out)


def as_read(raw):
    """The text-file rule: every CR dropped, a Ctrl-Z ends the text."""
    return raw.split(b"\x1a")[0].replace(b"\r", b"")


def parts_of(text, size):
    """The parts of a text: at most `size` characters each, ending at a line
    end, a line longer than a part cut where the part is full."""
    if len(text) <= size:
        return [text]
    out, start = [], 0
    while start < len(text):
        if len(text) - start <= size:
            out.append(text[start:])
            break
        lf = text.rfind(b"\n", start, start + size)
        end = lf + 1 if lf >= 0 else start + size
        out.append(text[start:end])
        start = end
    return out


# ---- The rule, shown on messages written by hand -----------------------------

def rule(directory):
    """Messages to KB6XYZ, each titled with its case, and each case's
    outcome: the text the mailbox stores (UNCHANGED: the body as sent,
    THROWN_AWAY: no message) and whether the forged message behind it arrives."""
    cases = []
    UNCHANGED, THROWN_AWAY = "unchanged", "thrown away"

    def case(key, body, stored, forged):
        cases.append((key, body, stored, forged))

    after = b"\r\n" + FORGE + b"\r\nForged %s\r\nforged body\r\n"
    # /EX after n characters of a line: a piece begins at every multiple of 79.
    for n in (0, 1, 78, 79, 80, 157, 158, 159, 200, 236, 237, 238, 250, 253, 254, 255, 256, 300, 315, 316, 317, 395):
        key = b"N%d" % n
        cut = n % PIECE == 0
        case(key, b"x" * n + b"/EX" + after % key, b"x" * n if cut else UNCHANGED, cut)
    # Every byte counts one: a blank, a tab, a byte above 127, a CR on its own
    # (which the mailbox then drops from the text) and a zero byte (which cuts
    # the rest of its piece from the text).
    for name, lead in ((b"blank", b" " * 79), (b"tab", b"\t" * 79), (b"high", b"\xe9" * 79),
                       (b"cr", b"x" * 40 + b"\r" + b"x" * 38), (b"zero", b"x" * 10 + b"\0" + b"x" * 68)):
        key = b"B" + name
        stored = lead.replace(b"\r", b"").split(b"\0")[0]
        case(key, lead + b"/EX" + after % key, stored, True)
    # The count starts again behind each line feed, whether the CR LF before
    # it is split between two pieces or not; such a line is stored as it is.
    for n in (77, 78, 79, 80):
        key = b"L%d" % n
        case(key, b"y" * n + b"\r\n" + b"x" * 79 + b"/EX" + after % key, b"y" * n + b"\r\n" + b"x" * 79, True)
        case(key + b"-whole", b"y" * n + b"\r\nnext\r\n", UNCHANGED, False)
    # Which piece starts matter: /EX and /AB in any case, nothing else.
    for i, (start, effect) in enumerate(((b"/ex", "ends"), (b"/eX", "ends"), (b"/EXIT", "ends"), (b"/ab", "aborts"),
                                         (b"/Ab", "aborts"), (b"/ABORT", "aborts"), (b"/E", None), (b"/A", None),
                                         (FORGE, None), (b"/KILL", None), (b"NNNN", None), (b"R:261221/1200Z", None),
                                         (b"\x1a", "drops"), (b" /EX", None))):
        key = b"S%d" % i
        lead = b"first\r\n" + b"x" * 79
        body = lead + start + b" tail" + after % key
        if effect == "drops":
            # A piece that begins with a Ctrl-Z is left out, its line end with it.
            stored = body.replace(b"\x1a tail\r\n", b"") + b"\r\n"
        else:
            stored = {"ends": lead, "aborts": THROWN_AWAY}.get(effect, UNCHANGED)
        case(key, body, stored, effect in ("ends", "aborts"))
    # A long line is stored whole when nothing in it ends the message.
    case(b"W84", b"x" * 79 + b" more\r\nnext\r\n", UNCHANGED, False)
    case(b"W400", bytes(65 + i % 26 for i in range(400)) + b"\r\nnext\r\n", UNCHANGED, False)

    data, expected = b"", {}
    for key, body, stored, forged in cases:
        data += b"SP  KB6XYZ < " + SERVER.encode() + b" \r\n" + key + b" \r\n" + body + b"\r\n/EX\r\n"
        # The text stored is what stands before the end line.
        text = None if stored is THROWN_AWAY else body + b"\r\n" if stored is UNCHANGED else stored
        expected[key.decode()] = {"from": SERVER, "to": "KB6XYZ", "text": None if text is None else text.decode("latin1"),
                                  "forged": forged}
    with open(os.path.join(directory, "import"), "wb") as f:
        f.write(data)
    with open(os.path.join(directory, "expected"), "w") as f:
        json.dump({"messages": expected, "rule": True}, f)


# ---- Random served files ----------------------------------------------------

def random_line(rng):
    """A line of 0 to 400 characters, most of them near a multiple of the
    piece, with markers and a forged head at offsets near a piece start."""
    if rng.random() < 0.6:
        length = max(0, min(400, PIECE * rng.randint(1, 5) + rng.randint(-4, 4)))
    else:
        length = rng.randint(0, 400)
    alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:-"
    line = bytearray(rng.choice(alphabet) for _ in range(length))
    for _ in range(rng.randint(0, 3)):
        if rng.random() < 0.2:
            line[rng.randrange(len(line) + 1):0] = bytes([rng.choice(b"\t\xe9\xfc\x80\xff")])
    for _ in range(rng.choice((0, 1, 1, 2, 3))):
        # Near a piece start of the line as read, or of the line as sent,
        # where each blank put in before moves the pieces by one.
        k = rng.randint(0, 5)
        at = max(0, PIECE * k - rng.randint(0, k) + rng.randint(-3, 3))
        at = min(at, len(line))
        line[at:at] = rng.choice(MARKERS)
    return bytes(line[:400])


def served(directory, seed, count):
    rng = random.Random(seed)
    lines = [random_line(rng) for _ in range(count)]
    files, at = [], 0
    while at < len(lines):
        n = rng.randint(1, 40)
        files.append(lines[at:at + n])
        at += n
    stamp = int(time.mktime((2026, 12, 1, 12, 34, 0, 0, 0, -1)))
    expected = {}
    spools = {"whole": b"", "parts": b""}
    number = 100
    callsigns = ["KB6XYZ", "W1XYZ", "N0CALL", "K1ABC"]

    def request(server, sender, name):
        nonlocal number
        number += 1
        spools[server] += (b"SP VRKSRV @ EXPBBS < %s $%d_TSTBBS\r\n%s\r\n"
                           b"R:261221/1852Z @:TSTBBS.#TST.EU #:%d [Testville] $:%d_TSTBBS\r\n\r\nPlease\r\n/EX\r\n"
                           % (sender.encode(), number, name.encode(), number, number))

    for server in ("whole", "parts"):
        os.makedirs(os.path.join(directory, server, "FILES"), exist_ok=True)
    for i, file_lines in enumerate(files):
        sender = callsigns[i % len(callsigns)]
        raw = b""
        for line in file_lines:
            raw += line + (b"\r\n" if rng.random() < 0.5 else b"\n")
        if rng.random() < 0.2:
            raw = raw[:-1] if raw.endswith(b"\n") and not raw.endswith(b"\r\n") else raw
        text = as_read(raw)
        name = "f%04d.txt" % i
        with open(os.path.join(directory, "whole", "FILES", name.upper()), "wb") as f:
            f.write(raw)
        request("whole", sender, name)
        title = name.upper()
        expected["File: " + title] = {"from": SERVER, "to": sender,
                                      "text": (HEAD % title.encode() + b"\r\n" + crlf(stuffed(text)) + b"\r\n")
                                      .decode("latin1"), "forged": False}
    # In parts: a part size just below, at or above a multiple of the piece,
    # so that a long line's cut falls where the markers stand.
    size = PIECE * 3 + rng.randint(-3, 3)
    with open(os.path.join(directory, "parts", "VORKEN.OPT"), "w") as f:
        f.write("PARTSIZE %d\n" % size)
    with open(os.path.join(directory, "whole", "VORKEN.OPT"), "w") as f:
        f.write("LISTINGS ON\n")
    for i, file_lines in enumerate(files):
        if i % 4 != 0:
            continue  # every fourth file in parts too: parts multiply the messages
        with open(os.path.join(directory, "whole", "FILES", "F%04d.TXT" % i), "rb") as f:
            raw = f.read()
        name = "p%04d.txt" % i
        with open(os.path.join(directory, "parts", "FILES", name.upper()), "wb") as f:
            f.write(raw)
        text = as_read(raw)
        sender = callsigns[i % len(callsigns)]
        request("parts", sender, name)
        pieces = parts_of(text, size)
        for n, part in enumerate(pieces, 1):
            title = name.upper() if len(pieces) == 1 else "%s part %d/%d" % (name.upper(), n, len(pieces))
            expected["File: " + title] = {"from": SERVER, "to": sender,
                                          "text": (HEAD % title.encode() + b"\r\n" + crlf(stuffed(part)) + b"\r\n")
                                          .decode("latin1"), "forged": False}
    # The same lines as listed names: directories of files named after them,
    # as far as a name can hold them (no blank, slash, backslash or control
    # character, at most 44 characters behind the directory's name).
    os.makedirs(os.path.join(directory, "whole", "FILES"), exist_ok=True)
    names_per_dir, d = 30, 0
    keep = bytes(c for c in range(33, 256) if c not in b"/\\\x7f")
    listed = [bytes(c for c in line if c in keep)[:44] for line in lines]
    listed = [n for n in listed if n]
    for start in range(0, min(len(listed), 600), names_per_dir):
        directory_name = "L%03d" % d
        d += 1
        path = os.path.join(directory, "whole", "FILES", directory_name)
        os.makedirs(path, exist_ok=True)
        entries = {}
        for n in listed[start:start + names_per_dir]:
            if n in (b".", b"..") or n in entries:
                continue
            with open(os.path.join(path.encode(), n), "wb") as f:
                f.write(n)
            os.utime(os.path.join(path.encode(), n), (stamp, stamp))
            entries[n] = len(n)
        sender = callsigns[d % len(callsigns)]
        request("whole", sender, directory_name.lower() + "\\*")
        t = time.localtime(stamp)
        body = b"\n"
        for n in sorted(entries, key=lambda n: (upper_az(n), n)):
            shown = directory_name.lower().encode() + b"\\" + n
            body += shown.ljust(32) + b" %10d  %04d-%02d-%02d %02d:%02d\n" % (entries[n], t.tm_year, t.tm_mon,
                                                                            t.tm_mday, t.tm_hour, t.tm_min)
        title = directory_name + "\\*"
        expected["File: " + title] = {"from": SERVER, "to": sender,
                                      "text": (HEAD % title.encode() + crlf(stuffed(body)) + b"\r\n").decode("latin1"),
                                      "forged": False}
    for server, spool in spools.items():
        with open(os.path.join(directory, server, "VORKEN.IN"), "wb") as f:
            f.write(spool)
    with open(os.path.join(directory, "expected"), "w") as f:
        json.dump({"messages": expected, "lines": len(lines), "files": len(files)}, f)
    print("seed %d: %d random lines in %d files; every fourth file also in parts of %d characters; "
          "%d listings of their names" % (seed, len(lines), len(files), size, d))


def upper_az(name):
    return bytes(c - 32 if 97 <= c <= 122 else c for c in name)


# ---- What the mailbox stored --------------------------------------------------

def stored_messages(data):
    """number, type, from, to, route, title and text of each stored message."""
    with open(os.path.join(data, "dirmes.sys"), "rb") as f:
        d = f.read()
    out = []
    for at in range(222, len(d) - 221, 222):
        record = d[at:at + 222]
        kind = record[0:1]
        if kind == b"\0":
            continue
        number = struct.unpack_from("<Q", record, 2)[0]
        field = lambda a, n: record[a:a + n].split(b"\0")[0].decode("latin1")
        name = os.path.join(data, "mail", "mail%d" % (number % 10), "m_%06d.mes" % number)
        with open(name, "rb") as f:
            text = f.read()
        out.append({"number": number, "type": kind.decode(), "from": field(74, 7), "to": field(81, 7),
                    "route": field(33, 41), "title": field(101, 61).rstrip(), "text": text.decode("latin1")})
    return out


def check(directory, data):
    with open(os.path.join(directory, "expected")) as f:
        expected = json.load(f)
    wanted = expected["messages"]
    found = {}
    faults = []
    for m in stored_messages(data):
        if m["from"] != SERVER and m["to"] == SERVER:
            continue  # a request, in a mailbox that also exported them
        found.setdefault(m["title"], []).append(m)
    for title, want in wanted.items():
        got = found.pop(title, [])
        forged = found.pop("Forged " + title.split(": ")[-1], [])
        if expected.get("rule"):
            if bool(forged) != want["forged"]:
                faults.append("%s: forged message %s" % (title, "missing" if want["forged"] else "arrived"))
            forged = []
        if want["text"] is None:
            if got:
                faults.append("%s: stored, but the mailbox should have thrown it away" % title)
            continue
        if len(got) != 1 or forged:
            faults.append("%s: %d messages stored, %d forged" % (title, len(got), len(forged)))
            continue
        m = got[0]
        if (m["from"], m["to"], m["type"]) != (want["from"], want["to"], "P"):
            faults.append("%s: from %s to %s, type %s" % (title, m["from"], m["to"], m["type"]))
        if m["text"] != want["text"]:
            a, b = m["text"], want["text"]
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            faults.append("%s: text differs at %d: stored %r, expected %r" % (title, at, a[max(0, at - 20):at + 40],
                                                                              b[max(0, at - 20):at + 40]))
    for title, ms in found.items():
        for m in ms:
            faults.append("unexpected message %s from %s to %s @ %s" % (title, m["from"], m["to"], m["route"]))
    for fault in faults[:30]:
        print(fault)
    if len(faults) > 30:
        print("... %d more" % (len(faults) - 30))
    print("%d messages expected, %d faults" % (len(wanted), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    verb = sys.argv[1]
    if verb == "rule":
        rule(sys.argv[2])
    elif verb == "served":
        served(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif verb == "check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
