#!/usr/bin/env python3
"""Binary files through the real mailbox, for fbb_binary_test.sh.

  binary.py served DIR DATA SEED   write four servers under DIR (7PLUS whole
                                   parts and with PARTSIZE, uuencode whole and
                                   with PARTSIZE and a footer), each with its
                                   files and a spool asking for every one;
                                   DATA is the 7PLUS vectors (tests/data/7plus)
  binary.py check DIR MAILDATA     hold what the mailbox stored under MAILDATA
                                   against what each server's VORKEN.OUT holds
                                   and against the vectors; decode the stored
                                   uuencode messages with uudecode and uudeview

The mailbox must store one message per reply, from the server to the
requester, titled as the reply, none forged and none cut short; the stored
7PLUS lines are the encoder's (the real encoder's vector parts where there is
one), a blank in front of a line that would begin /EX or /AB aside; the
stored uuencode messages decode to the served bytes.
"""
import hashlib
import json
import os
import random
import subprocess
import sys

from pieces import SERVER, stored_messages

SERVERS = {
    # name: (requester, options)
    "plus": ("K7PLA", b"BINARY 7PLUS\r\nMAXPARTS 255\r\n"),
    "plus_parts": ("K7PLB", b"BINARY 7PLUS\r\nMAXPARTS 255\r\nPARTSIZE 5000\r\n"),
    "uu": ("KUUA", b"BINARY UUENCODE\r\n"),
    "uu_parts": ("KUUB", b"BINARY UUENCODE\r\nPARTSIZE 3000\r\nFOOTER FOOT.TXT\r\n"),
}
# The sysop's footer under the uuencode parts: a rule of 21 dashes has the
# length of a 13-byte uuencode line, and "end" ends one.
FOOTER = b"-- \r\n73 de the sysop\r\n---------------------\r\nend\r\n/EX is no end here\r\n"
# PARTSIZE 5000 as 7PLUS's -sb 5000: the vectors' sb5000 parts.
VECTORS = {  # served name: (vector, its parts whole, with PARTSIZE 5000)
    "TEST.BIN": ("v07", ["default/test.p%02d" % n for n in range(1, 6)], ["sb5000/test.p%02d" % n for n in range(1, 10)]),
    "EXLINE.BIN": ("v12", ["default/exline.7pl"], ["default/exline.7pl"]),
}
UU_LINES = 3000 // 62  # lines a uuencode part holds under PARTSIZE 3000


def random_binary(rng, n):
    data = bytearray(rng.getrandbits(8) for _ in range(n))
    if n:
        data[0] = 1  # a control byte: the binary rule takes it for a binary
    return bytes(data)


def ending_in(rng, marker):
    """A file whose last uuencode line carries 15 bytes and would begin with marker."""
    data = bytearray(random_binary(rng, 45 + 15))
    a, b = marker[1] - 32, marker[2] - 32
    data[45] = (a << 2) | (b >> 4)
    data[46] = ((b & 15) << 4) | (data[46] & 15)
    return bytes(data)


def served(directory, vectors, seed):
    rng = random.Random(seed)
    print("binary.py seed %d" % seed)
    part = UU_LINES * 45
    uu_files = {"ONE.BIN": random_binary(rng, 1), "L44.BIN": random_binary(rng, 44),
                "L45.BIN": random_binary(rng, 45), "L46.BIN": random_binary(rng, 46),
                "PART.BIN": random_binary(rng, part), "PART1.BIN": random_binary(rng, part + 1),
                "ENDEX.BIN": ending_in(rng, b"/EX"), "ENDAB.BIN": ending_in(rng, b"/AB"),
                "BIG.ZIP": random_binary(rng, 5 * part + 17)}
    exline = open(os.path.join(vectors, "v12", "input", "EXLINE.BIN"), "rb").read()
    plus_files = {"TEST.BIN": open(os.path.join(vectors, "v07", "input", "TEST.BIN"), "rb").read(),
                  "EXLINE.BIN": exline, "EXAMPLE.ZIP": exline}
    for name, (sender, options) in SERVERS.items():
        files = plus_files if name.startswith("plus") else uu_files
        server = os.path.join(directory, name)
        os.makedirs(os.path.join(server, "FILES"))
        with open(os.path.join(server, "VORKEN.OPT"), "wb") as f:
            f.write(options)
        with open(os.path.join(server, "VEXO.CFG"), "wb") as f:
            f.write(b"END\r\n")
        if b"FOOTER" in options:
            with open(os.path.join(server, "FILES", "FOOT.TXT"), "wb") as f:
                f.write(FOOTER)
        spool = b""
        for file, data in files.items():
            path = os.path.join(server, "FILES", file)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (739044249, 739044249))  # the vectors' time: 1993-06-02 18:04:09 UTC
            spool += b"SP %s < %s\r\n%s\r\nPlease\r\n/EX\r\n" % (SERVER.encode(), sender.encode(), file.encode())
        with open(os.path.join(server, "VORKEN.IN"), "wb") as f:
            f.write(spool)
        with open(os.path.join(server, "files.json"), "w") as f:
            json.dump({k: hashlib.sha256(v).hexdigest() for k, v in files.items()}, f)


def replies_of(out):
    """(title, body lines) of each reply in a reply file: the text after its head and blank line."""
    replies = []
    for message in out.split(b"\r\n/EX\r\n")[:-1]:
        lines = message.split(b"\r\n")
        title = lines[1][len(b"File: "):-1].decode("latin1")
        replies.append((title, lines[5:]))
    return replies


def unstuffed(line):
    return line[1:] if line[:1] == b" " and line[1:4].upper() in (b"/EX", b"/AB") else line


def check(directory, data, vectors):
    faults = []
    stored = [m for m in stored_messages(data) if m["from"] == SERVER]
    counts = {"replies": 0, "vector parts": 0, "uudecode": 0, "uudeview": 0}
    for name, (sender, _) in SERVERS.items():
        server = os.path.join(directory, name)
        replies = replies_of(open(os.path.join(server, "VORKEN.OUT"), "rb").read())
        mine = [m for m in stored if m["to"] == sender]
        if [m["title"] for m in mine] != ["File: " + t for t, _ in replies]:
            faults.append("%s: stored titles %s, replies %s" % (name, [m["title"] for m in mine], [t for t, _ in replies]))
            continue
        counts["replies"] += len(replies)
        texts = {}
        for m, (title, body) in zip(mine, replies):
            text = m["text"].encode("latin1").replace(b"\r\n", b"\n").split(b"\n")
            want = [line for line in body]
            # The stored text holds the reply's text whole, in order, and nothing after it.
            if text[-len(want) - 1:-1] != want and text[-len(want):] != want:
                faults.append("%s: '%s' is not stored whole" % (name, title))
            texts[title] = want
        if name.startswith("plus"):
            for file, (vector, whole, parts) in VECTORS.items():
                names = parts if name == "plus_parts" else whole
                for n, part in enumerate(names, 1):
                    title = file if len(names) == 1 else "%s part %d/%d" % (file, n, len(names))
                    lines = [unstuffed(l) for l in texts.get(title, [])]
                    expected = open(os.path.join(vectors, vector, part), "rb").read().split(b"\n")[:-1]
                    if [l for l in lines if l] != expected:
                        faults.append("%s: '%s' is not the vector's %s" % (name, title, part))
                    counts["vector parts"] += 1
            continue
        sums = json.load(open(os.path.join(server, "files.json")))
        work = os.path.join(server, "decode")
        for file, digest in sums.items():
            parts = sorted((m for m in mine if m["title"] == "File: " + file or
                            m["title"].startswith("File: %s part " % file)), key=lambda m: m["number"])
            out = os.path.join(work, file)
            os.makedirs(out)
            names = []
            for i, m in enumerate(parts):
                saved = os.path.join(out, "msg%d.txt" % i)
                with open(saved, "wb") as f:
                    f.write(b"Subject: " + m["title"][len("File: "):].encode() + b"\n\n" + m["text"].encode("latin1"))
                names.insert(0, saved)  # in reverse: the titles order them
            if len(parts) == 1:
                subprocess.run(["uudecode", "-o", os.path.join(out, "by-uudecode"), names[0]], check=False)
                if sha(os.path.join(out, "by-uudecode")) != digest:
                    faults.append("%s: uudecode does not rebuild %s" % (name, file))
                counts["uudecode"] += 1
            decoded = os.path.join(out, "by-uudeview")
            os.makedirs(decoded)
            subprocess.run(["uudeview", "-i", "-q", "-p", decoded] + names, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            got = os.listdir(decoded)
            if len(got) != 1 or sha(os.path.join(decoded, got[0])) != digest:
                faults.append("%s: uudeview does not rebuild %s from %d messages (%s)" % (name, file, len(parts), got))
            counts["uudeview"] += 1
    # Nothing but the replies: no message forged out of an encoded line.
    everything = stored_messages(data)
    if len(everything) != counts["replies"]:
        faults.append("the mailbox stored %d messages for %d replies" % (len(everything), counts["replies"]))
    for fault in faults:
        print("FAULT:", fault)
    print("checked: %(replies)d replies stored whole, %(vector parts)d 7PLUS parts equal to the vectors', "
          "%(uudecode)d files rebuilt by uudecode, %(uudeview)d by uudeview" % counts)
    return 1 if faults else 0


def sha(path):
    try:
        return hashlib.sha256(open(path, "rb").read()).hexdigest()
    except OSError:
        return None


if __name__ == "__main__":
    if sys.argv[1] == "served":
        served(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(check(sys.argv[2], sys.argv[3], sys.argv[4]))
