#!/usr/bin/env python3
"""Checks an index against its mail store after a crash and a recovery update:
every message file (numbered in an MH folder, or in a Maildir folder's cur/
or new/) is found exactly once by its Message-ID, the document list
names every file once, and nothing is left of removed files.

usage: crash_check.py SKERRYCTL MAILDIR REMOVED_IDS_FILE
Prints one summary line; exits 1 when anything is wrong."""
import concurrent.futures
import os
import re
import subprocess
import sys

ID_RE = re.compile(r"^Message-ID: (<[^>]+>)", re.M)


def ctl(skerryctl, maildir, *args):
    r = subprocess.run([skerryctl, "-m", maildir, *args], capture_output=True, text=True)
    return r.returncode, r.stdout


def main():
    skerryctl, maildir, removed_file = sys.argv[1:4]
    files = {}
    for folder in sorted(os.listdir(maildir)):
        path = os.path.join(maildir, folder)
        if not os.path.isdir(path) or folder == "casket":
            continue
        # Numbered MH messages, or the messages of a Maildir folder's cur/ and new/.
        for where in ("", "cur", "new"):
            sub = os.path.join(path, where)
            if not os.path.isdir(sub):
                continue
            for name in os.listdir(sub):
                if (name.isdigit() if not where else not name.startswith(".")):
                    with open(os.path.join(sub, name), errors="replace") as f:
                        files[os.path.join(folder, where, name)] = ID_RE.search(f.read(4096)).group(1)
    with open(removed_file) as f:
        removed = [line.strip() for line in f if line.strip()]

    problems = []
    _, listing = ctl(skerryctl, maildir, "csearch", "-vu", "-max", "100000000", "[UVSET]")
    prefix = "file://" + os.path.realpath(maildir) + "/"
    listed = [line.split("\t", 1)[1][len(prefix):] for line in listing.splitlines() if "\t" in line]
    if len(listed) != len(set(listed)):
        problems.append(f"{len(listed) - len(set(listed))} duplicate documents")
    extra = set(listed) - files.keys()
    missing = files.keys() - set(listed)
    if extra:
        problems.append(f"{len(extra)} documents without a file, e.g. {sorted(extra)[:3]}")
    if missing:
        problems.append(f"{len(missing)} files without a document, e.g. {sorted(missing)[:3]}")

    def lookup(item):
        path, msgid = item
        status, out = ctl(skerryctl, maildir, "message-id", msgid)
        return path, msgid, status, out

    wrong = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for path, msgid, status, out in pool.map(lookup, list(files.items()) +
                                                 [(None, m) for m in removed]):
            want = "" if path is None else path + "\n"
            if status != 0 or out != want:
                wrong.append((msgid, out.strip()))
    if wrong:
        problems.append(f"{len(wrong)} wrong message-id answers, e.g. {wrong[:3]}")
    print(f"files={len(files)} documents={len(listed)} removed={len(removed)} "
          f"lookups={len(files) + len(removed)} " + ("OK" if not problems else "FAIL: " + "; ".join(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
