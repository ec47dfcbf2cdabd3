#!/bin/sh
# conversion_memory.sh BIN_DIR [WORK_DIR]
#
# Peak memory of converting hostile and huge messages: `skerry-index draft`
# of 256 MiB of NUL bytes, of 256 MiB of random bytes behind a short header
# and of a 64 MB plain-text message (peak resident set from /usr/bin/time -v),
# then the daemon's peak (VmHWM) while it indexes a sparse file of
# 2,147,483,000 bytes, of which it reads the first 256 MiB (the default
# message-size), and then four such files at once (SPARSE="1 4" by default;
# SPARSE=1 spares a build whose daemon would take several GiB for them).
# Prints one `name value` line per figure; the files live in WORK_DIR
# (default: a new temporary directory, removed at the end).
set -eu

bin=$(cd "$1" && pwd)
work=${2:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

peak_kb() {
    sed -n 's/^\tMaximum resident set size (kbytes): //p' "$1"
}

head -c 268435456 /dev/zero >"$work/nul"
{ printf 'From: a@example.org\nSubject: binary\n\n'; head -c 268435456 /dev/urandom; } >"$work/random"
python3 - "$work/text" <<'EOF'
import random, sys
random.seed(1)
words = ["word%d" % i for i in range(5000)]
with open(sys.argv[1], "w") as f:
    f.write("From: a@example.org\nSubject: big\nMessage-ID: <big@example.org>\n\n")
    n = 0
    while n < 64_000_000:
        line = " ".join(random.choice(words) for _ in range(10)) + "\n"
        f.write(line)
        n += len(line)
EOF

for f in nul random text; do
    status=0
    /usr/bin/time -v "$bin/skerry-index" draft "$work/$f" >/dev/null 2>"$work/$f.time" || status=$?
    echo "draft_${f}_bytes $(stat -c %s "$work/$f")"
    echo "draft_${f}_peak_kb $(peak_kb "$work/$f.time")"
    echo "draft_${f}_status $status"
done

for n in ${SPARSE:-1 4}; do
    home="$work/home$n"
    rm -rf "$home"
    mkdir -p "$home/Mail/inbox"
    echo "monitor disable" >"$home/Mail/skerryd.conf"
    i=1
    while [ "$i" -le "$n" ]; do
        truncate -s 2147483000 "$home/Mail/inbox/$i"
        i=$((i + 1))
    done
    start=$(date +%s.%N)
    HOME=$home "$bin/skerryctl" update >/dev/null
    end=$(date +%s.%N)
    pid=$(HOME=$home "$bin/skerryctl" status | sed -n 's/^pid: //p')
    echo "daemon_sparse${n}_update_seconds $(echo "$end - $start" | bc)"
    echo "daemon_sparse${n}_peak_kb $(sed -n 's/^VmHWM:[ \t]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")"
    HOME=$home "$bin/skerryctl" stop >/dev/null
done
