#!/usr/bin/env python3
"""Malformed control records against a real daemon.

Starts skerryd in the foreground (so that sanitizer reports reach a file)
over a small generated store, then sends one kind of bad record after
another: wrong sizes, unknown codes, unterminated and oversized fields,
truncated records, garbage, odd values, clients that go away in the middle of
an answer. After each one a good search must be answered and the daemon must
still run. At the end the log is checked: every line well formed, no raw
control character, the refusals logged as such; and the daemon's standard
error (its log in the foreground) must hold no sanitizer report.

usage: bench/malformed.py [-b bindir] [-k]
  bindir defaults to build-asan/bin beside this directory; -k keeps the
  temporary directory.
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

CTL_DEBUG_INC, CTL_DEBUG_DEC, CTL_STOP, CTL_UPDATE = 1, 2, 3, 4
CTL_SUSPEND, CTL_RESUME, CTL_SEARCH, CTL_SMEW, CTL_STATUS = 5, 6, 7, 8, 9
FOLDER, MSGID, ATTR, ORDER, PHRASE = 1024, 256, 336, 80, 1024
SEARCH_SIZE, UPDATE_SIZE, SMEW_SIZE = 3804, 1028, 1284
TOO_SMALL = "ERR: skerryc_on_event(): received message size is too small"
MESSAGES = 40


def field(text, size):
    data = text.encode() if isinstance(text, str) else text
    return data[:size].ljust(size, b"\0")


def search(phrase="", attrs=(), order="", max_hits=0, form=0, options=None):
    slots = list(attrs) + [""] * (8 - len(attrs))
    rec = struct.pack("=Iii", CTL_SEARCH, form, max_hits)
    rec += b"".join(field(a, ATTR) for a in slots[:8])
    rec += field(order, ORDER) + field(phrase, PHRASE)
    if options is not None:
        rec += struct.pack("=I", options)
    return rec


def update(folder):
    return struct.pack("=I", CTL_UPDATE) + field(folder, FOLDER)


def smew(msgid, folder=""):
    return struct.pack("=I", CTL_SMEW) + field(msgid, MSGID) + field(folder, FOLDER)


def code(c, extra=b""):
    return struct.pack("=I", c & 0xFFFFFFFF) + extra


def cases():
    """(name, records to send, how the client behaves afterwards)."""
    rnd = random.Random(18)
    garbage = lambda n: bytes(rnd.randrange(256) for _ in range(n))
    out = []
    add = lambda name, recs, then="read": out.append((name, recs if isinstance(recs, list) else [recs], then))
    # Sizes below a code or below a command's record.
    for n in (1, 2, 3):
        add(f"{n}-byte record", b"\x07" * n)
    add("empty record", b"")
    for c, size in ((CTL_UPDATE, UPDATE_SIZE), (CTL_SEARCH, SEARCH_SIZE), (CTL_SMEW, SMEW_SIZE)):
        add(f"code {c} alone", code(c))
        add(f"code {c} one byte short", code(c, b"\0" * (size - 5)))
        add(f"code {c} cut in the middle", code(c, b"x" * (size // 2)))
    # Unknown codes, with and without a body.
    for c in (10, 11, 255, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF):
        add(f"unknown code {c:#x}", code(c))
    add("unknown code with a body", code(1000, garbage(3000)))
    add("noop with trailing bytes", code(0, garbage(100)))
    add("status with trailing bytes", code(CTL_STATUS, garbage(5000)))
    # Unterminated and oversized fields.
    add("update folder without NUL", update("a" * FOLDER))
    add("smew id and folder without NUL", smew("m" * MSGID, "f" * FOLDER))
    add("search phrase without NUL", search(phrase="p" * PHRASE))
    add("search order without NUL", search(phrase="kelp", order="o" * ORDER))
    add("every attribute slot full, no NUL", search(attrs=["@title STRINC " + "a" * 400] * 8))
    add("oversized record (8196)", search(phrase="kelp") + garbage(8196 - SEARCH_SIZE))
    add("oversized record (8197)", search(phrase="kelp") + garbage(8197 - SEARCH_SIZE))
    add("oversized record (64 KiB)", search(phrase="kelp") + garbage(65536 - SEARCH_SIZE))
    add("oversized update (100 KiB)", update("inbox") + garbage(100000))
    # Garbage in the right sizes.
    for c, size in ((CTL_UPDATE, UPDATE_SIZE), (CTL_SEARCH, SEARCH_SIZE), (CTL_SMEW, SMEW_SIZE)):
        add(f"code {c} with random body", code(c, garbage(size - 4)))
    add("random record (4 KiB)", garbage(4096))
    add("search with random extension", search(phrase="kelp") + garbage(4))
    # Odd values in well-formed records.
    add("search form -1", search(phrase="kelp", form=-1))
    add("search form 2 (no lines)", search(phrase="kelp", form=2))
    add("search form INT_MAX", search(phrase="kelp", form=0x7FFFFFFF))
    add("search max INT_MIN", search(phrase="kelp", max_hits=-0x80000000))
    add("search max INT_MAX", search(phrase="kelp", max_hits=0x7FFFFFFF))
    add("search all options bits", search(phrase="kelp", options=0xFFFFFFFF))
    add("phrase of blanks only", search(phrase=" \t \t"))
    add("phrase invalid UTF-8", search(phrase=b"\xff\xfe\xc3(\xa0\xa1"))
    add("phrase with control characters", search(phrase="kelp\nERR: forged\r\x1b[31m"))
    add("phrase of operators", search(phrase="AND OR ANDNOT ! [UVSET] [RX] ((( ]]"))
    add("phrase regex bomb", search(phrase="[RX] (a+)+$"))
    add("attribute without operator", search(attrs=["@title"]))
    add("attribute unknown operator", search(attrs=["@title FROBNICATE x"]))
    add("attribute number of letters", search(attrs=["@size NUMGT abc"]))
    add("attribute bad regex", search(attrs=["@title STRRX (((["]))
    add("attribute of control bytes", search(attrs=["\x01\x02 STREQ \x03"]))
    add("order unknown type", search(phrase="kelp", order="@cdate FOOBAR"))
    add("order bare name", search(phrase="kelp", order="@nosuchattr"))
    add("update outside the store", update("../../../etc"))
    add("update absolute path", update("/etc"))
    add("update negation only", update("!"))
    add("update small brace pattern", update("{in,out}{box,x}"))
    add("update control characters", update("in\nbox\x1b"))
    add("smew unknown id", smew("<nobody@nowhere>"))
    add("smew folder outside", smew("<1@example.org>", "../../.."))
    add("smew control characters", smew("\n\r\x00x", "\x1b"))
    # Several records on one connection, and clients that go away.
    add("two searches on one connection", [search(phrase="kelp"), search(phrase="kelp")])
    add("search then garbage", [search(phrase="kelp"), garbage(50)])
    add("search, close before the answer", search(phrase="kelp", max_hits=-1), "close")
    add("search, read one record, close", search(phrase="kelp", max_hits=-1), "read-one")
    add("search, shut down writing", search(phrase="kelp", max_hits=-1), "shutdown")
    add("update, close at once", update("inbox"), "close")
    add("status, close at once", code(CTL_STATUS), "close")
    add("smew, close at once", smew("<1@example.org>"), "close")
    add("connect, send nothing, close", [], "close")
    add("debug up and down", [code(CTL_DEBUG_INC), code(CTL_DEBUG_DEC)], "close")
    add("suspend then resume on one connection", [code(CTL_SUSPEND), code(CTL_RESUME)], "close")
    return out


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(10)
    s.connect(path)
    return s


def read_answer(s, limit=10.0):
    s.settimeout(limit)
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout) as e:
            return data, type(e).__name__
        if not chunk:
            return data, "closed"
        data += chunk


def send_case(path, records, then):
    s = connect(path)
    try:
        for rec in records:
            try:
                s.send(rec)
            except (BrokenPipeError, ConnectionResetError):
                return "closed while sending"
        if then == "close":
            return "client closed"
        if then == "read-one":
            s.settimeout(10)
            s.recv(256)
            return "client closed after one record"
        if then == "shutdown":
            s.shutdown(socket.SHUT_WR)
        # Codes that leave the connection open wait for the client: a short
        # wait tells them from answers.
        _, how = read_answer(s, 1.5)
        return how
    finally:
        s.close()


def good_search_answered(path):
    s = connect(path)
    try:
        s.send(search(phrase="kelp", max_hits=3, options=1))
        data, how = read_answer(s, 10)
        return how == "closed" and data.count(b"\tfile://") == 3
    finally:
        s.close()


def make_store(maildir):
    os.makedirs(os.path.join(maildir, "inbox"))
    with open(os.path.join(maildir, "skerryd.conf"), "w") as f:
        f.write("monitor disable\n")
    for i in range(1, MESSAGES + 1):
        with open(os.path.join(maildir, "inbox", str(i)), "w") as f:
            reply = f"In-Reply-To: <{i - 1}@example.org>\n" if i > 1 else ""
            f.write(f"From: a{i}@example.org\nSubject: kelp {i}\nMessage-Id: <{i}@example.org>\n"
                    f"{reply}\nkelp forest number {i}\n")


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-b", "--bindir", default=os.path.join(here, "..", "build-asan", "bin"))
    ap.add_argument("-k", "--keep", action="store_true")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bindir)

    work = tempfile.mkdtemp(prefix="skerry-malformed.")
    maildir = os.path.join(work, "Mail")
    sock = os.path.join(maildir, ".skerry.sock")
    # In the foreground the daemon logs to its standard error.
    log = os.path.join(work, "daemon.stderr")
    make_store(maildir)
    env = dict(os.environ, HOME=work)
    stderr = open(log, "w")
    daemon = subprocess.Popen([os.path.join(bindir, "skerryd"), "-d", maildir], env=env,
                              stdout=stderr, stderr=stderr)
    failures = []
    try:
        if not wait_for(lambda: os.path.exists(log) and "Database cache updated" in open(log).read(), 30):
            sys.exit("malformed.py: the daemon did not start")
        s = connect(sock)
        s.send(update(""))
        answer, _ = read_answer(s, 60)
        s.close()
        if not answer.endswith(b"new messages...done\n") or not good_search_answered(sock):
            sys.exit("malformed.py: the store was not indexed: %r" % answer)

        table = cases()
        print(f"{'case':45} {'daemon did':22} next good search")
        for name, records, then in table:
            started = time.monotonic()
            how = send_case(sock, records, then)
            ok = good_search_answered(sock) and daemon.poll() is None
            took = time.monotonic() - started
            print(f"{name:45} {how:22} {'answered' if ok else 'FAILED'} ({took:.1f} s)")
            if not ok:
                failures.append(name)
                if daemon.poll() is not None:
                    break

        s = connect(sock)
        s.send(code(CTL_STOP))
        s.close()
        daemon.wait(30)
    finally:
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGKILL)
            daemon.wait()
        stderr.close()

    lines = open(log, errors="replace").read().split("\n")[:-1]
    line_form = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:[A-Z]+: ")
    malformed_lines = [l for l in lines if not line_form.match(l) or re.search(r"[\x00-\x1f\x7f]", l)]
    refused = sum(1 for l in lines if l.endswith(TOO_SMALL))
    reports = [l for l in lines if "runtime error" in l or "Sanitizer" in l]
    print(f"\n{len(table)} kinds of records; daemon exit status {daemon.returncode}; "
          f"{len(lines)} log lines, {refused} refused as too small, "
          f"{len(malformed_lines)} ill-formed; {len(reports)} sanitizer reports")
    for l in malformed_lines[:5] + reports[:5]:
        print("  " + l.rstrip())
    if args.keep:
        print("kept " + work)
    else:
        shutil.rmtree(work)
    bad = failures or malformed_lines or reports or daemon.returncode != 0
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
