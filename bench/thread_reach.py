#!/usr/bin/env python3
"""How much of each thread smew reaches from the thread's first message.

thread_reach.py SKERRYCTL MAILDIR [FOLDER...]

MAILDIR is a mail directory that a running or startable skerryd has indexed
(for example the bulk corpus after `skerryctl update`). A message belongs to
the thread of the first message its References name (or, without
References, of its In-Reply-To id); only threads whose first message is in
the store count. For each such root the script asks `skerryctl smew ROOT`
once and counts the thread's messages that the answer lists. Prints one
`name value` line per figure, per folder and in total.
"""

import concurrent.futures
import os
import re
import subprocess
import sys

MSGID = re.compile(rb"<[^<>\s\"(),:;\[\\\]]*>")
FIELD = re.compile(rb"^(message-id|in-reply-to|references):(.*)$", re.I | re.M)


def header_fields(path):
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    end = re.search(rb"\r?\n\r?\n", data)
    header = data[: end.start()] if end else data
    header = re.sub(rb"\r?\n[ \t]+", b" ", header)
    fields = {}
    for name, value in FIELD.findall(header):
        fields.setdefault(name.lower(), value)
    return fields


def messages(maildir, folders):
    for folder in folders:
        top = os.path.join(maildir, folder)
        for dirpath, _, files in os.walk(top):
            for name in files:
                if name.isdigit():
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, maildir), header_fields(path)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ctl, maildir = sys.argv[1], sys.argv[2]
    folders = sys.argv[3:] or sorted(
        os.path.join("lists", d) for d in os.listdir(os.path.join(maildir, "lists"))
    )
    by_id = {}
    roots = {}
    for path, fields in messages(maildir, folders):
        ids = MSGID.findall(fields.get(b"message-id", b""))
        if ids:
            by_id.setdefault(ids[0], path)
        refs = MSGID.findall(fields.get(b"references", b""))
        reply_to = MSGID.findall(fields.get(b"in-reply-to", b""))
        root = refs[0] if refs else reply_to[0] if reply_to else None
        if root is not None and (not ids or root != ids[0]):
            roots.setdefault(root, []).append(path)
    stored = {root: members for root, members in roots.items() if root in by_id}

    def reached(root):
        out = subprocess.run(
            [ctl, "-m", maildir, "smew", root.decode("latin-1")],
            capture_output=True,
            check=False,
        ).stdout
        return root, set(out.decode("utf-8", "replace").splitlines())

    totals = {}
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for root, answer in pool.map(reached, stored):
            for member in stored[root]:
                folder = os.path.dirname(member)
                counts = totals.setdefault(folder, [0, 0, 0])
                counts[0] += 1
                counts[1] += member in answer
            counts = totals.setdefault(os.path.dirname(by_id[root]), [0, 0, 0])
            counts[2] += 1
    for folder in sorted(totals) + ["total"]:
        if folder == "total":
            members = sum(c[0] for c in totals.values())
            hit = sum(c[1] for c in totals.values())
            threads = sum(c[2] for c in totals.values())
        else:
            members, hit, threads = totals[folder]
        print(f"{folder} threads {threads}")
        print(f"{folder} replies {members}")
        print(f"{folder} reached {hit}")
        print(f"{folder} reached_percent {100.0 * hit / members if members else 0:.2f}")


if __name__ == "__main__":
    main()
