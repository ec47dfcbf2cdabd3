#!/usr/bin/env python3
"""Writes a generated MH-style mail store: numbered message files in folders,
every message with a Message-ID of its own (<N.TAG@gen.skerry>), replies
naming earlier messages, plain and HTML bodies of varied length.

usage: gen_store.py MAILDIR COUNT [--folders N] [--first K] [--tag TAG] [--seed S]
Message K..K+COUNT-1 goes to folder fN (N = number % folders) under its
number; the Message-ID is printed nowhere, it follows from the number."""
import argparse
import os
import random

WORDS = ("harbour tide skerry ferry lighthouse gull kelp anchor mooring cable "
         "kernel patch driver memory buffer socket thread update index search "
         "meeting agenda minutes budget invoice report draft review release "
         "weather storm calm north south east west island channel reef").split()


def body(rng, lines):
    return "\n".join(" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 14)))
                     for _ in range(lines)) + "\n"


def message(rng, n, tag, folders):
    msgid = f"<{n}.{tag}@gen.skerry>"
    head = [f"From: sender{n % 97} <s{n % 97}@gen.skerry>",
            "To: list@gen.skerry",
            f"Subject: {'Re: ' if n % 3 == 0 else ''}topic {n // 3} {rng.choice(WORDS)}",
            f"Date: Fri, {1 + n % 28:02d} Dec 2026 {n % 24:02d}:{n % 60:02d}:00 +0000",
            f"Message-ID: {msgid}"]
    if n % 3 == 0 and n > 1:
        parent = f"<{n - 1}.{tag}@gen.skerry>"
        head += [f"In-Reply-To: {parent}", f"References: {parent}"]
    lines = rng.choice((2, 5, 20, 60, 300))
    if n % 10 == 7:
        text = body(rng, lines)
        html = "<html><body><p>" + text.replace("\n", "</p>\n<p>") + "</p></body></html>\n"
        head += ["MIME-Version: 1.0",
                 'Content-Type: multipart/alternative; boundary="b"']
        return "\n".join(head) + "\n\n--b\nContent-Type: text/plain\n\n" + text + \
            "--b\nContent-Type: text/html\n\n" + html + "--b--\n"
    return "\n".join(head) + "\n\n" + body(rng, lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("maildir")
    ap.add_argument("count", type=int)
    ap.add_argument("--folders", type=int, default=20)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--tag", default="g")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    for n in range(a.first, a.first + a.count):
        folder = os.path.join(a.maildir, f"f{n % a.folders}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, str(n)), "w") as f:
            f.write(message(rng, n, a.tag, a.folders))


if __name__ == "__main__":
    main()
