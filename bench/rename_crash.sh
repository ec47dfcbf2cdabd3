#!/bin/bash
# Crash consistency of renames: kills the daemon with SIGKILL at random
# moments of a burst of Maildir flag changes (every message of a folder
# marked read, or unread again, in one process, as a mail reader does) with
# the monitor on, restarts it, updates, and checks that every message file
# is found exactly once at its current name (bench/crash_check.py).
#
# usage: bench/rename_crash.sh [-r runs] [-n messages] [-b bindir]
#   -r  number of kill-and-recover runs (default 10)
#   -n  messages in the store (default 8000), in 4 Maildir folders
#   -b  directory holding skerryd and skerryctl (default build-rel/bin)
#
# One line per run: when the kill came, how many renames were done by then,
# the files parsed again by the recovery update; then a summary.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=10
count=8000
bindir=$here/../build-rel/bin
while getopts r:n:b: opt; do
    case $opt in
    r) runs=$OPTARG ;;
    n) count=$OPTARG ;;
    b) bindir=$OPTARG ;;
    *) sed -n 's/^# \{0,1\}//;9,12p' "$0" >&2; exit 64 ;;
    esac
done
bindir=$(cd "$bindir" && pwd)

work=$(mktemp -d /tmp/skerry-rename-crash.XXXXXX)
export HOME=$work
maildir=$work/Mail
mkdir "$maildir"
pid=
renamer=

cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -9 "$pid"
    fi
    [ -z "$renamer" ] || kill "$renamer" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

ctl() { "$bindir/skerryctl" -m "$maildir" "$@"; }
wait_gone() { while kill -0 "$1" 2>/dev/null; do sleep 0.05; done; }

# What the log holds since the daemon last started (the log may have been
# turned over before).
since_start() { awk '/Started skerryd/ { n = 0 } { lines[n++] = $0 } END { for (i = 0; i < n; i++) print lines[i] }' \
    "$maildir/skerryd.log"; }

# Started, its cache loaded and the walk after it done, so that the burst
# meets the monitor alone.
start_daemon() {
    ctl start >/dev/null
    pid=$(sed -n 's/.*INFO: Started skerryd\.  Process-Id=//p' "$maildir/skerryd.log" | tail -1)
    until since_start | awk '/Database cache updated/ { c = 1 } /INFO: Updated all/ { u++ } END { exit !(c && u >= 1) }'; do
        sleep 0.1
    done
}

# The generated MH store, laid out as Maildir folders md0..md3, unread in cur/.
python3 "$here/gen_store.py" "$work/mh" "$count" --folders 4
for f in "$work"/mh/f*; do
    box=$maildir/md${f##*/f}
    mkdir -p "$box/cur" "$box/new" "$box/tmp"
    for m in "$f"/*; do mv "$m" "$box/cur/${m##*/}.M1P1.bench:2,"; done
done
printf 'monitor delay 200\n' > "$maildir/skerryd.conf"
: > "$work/removed"
ctl update >/dev/null
ctl stop >/dev/null
sleep 0.5

failures=0
for run in $(seq 1 "$runs"); do
    start_daemon
    # Every run turns all messages of one folder the other way.
    box=$maildir/md$((run % 4))
    if [ -n "$(find "$box/cur" -name '*:2,' -print -quit)" ]; then from=':2,'; to=':2,S'; else from=':2,S'; to=':2,'; fi
    find "$box/cur" -type f -name "*$from" > "$work/burst"
    FROM=$from TO=$to perl -ne 'chomp; my $n = $_; $n =~ s/\Q$ENV{FROM}\E$/$ENV{TO}/;
        rename($_, $n) or die "$_: $!\n"' "$work/burst" &
    renamer=$!
    delay=$(python3 -c "import random; print(round(random.uniform(0.1, 1.0), 3))")
    sleep "$delay"
    kill -9 "$pid"
    done_by=$(find "$box/cur" -type f -name "*$to" | wc -l)
    wait "$renamer"
    renamer=
    wait_gone "$pid"

    start_daemon
    answer=$(ctl update)
    if [ "${answer##*$'\n'}" != "new messages...done" ]; then
        echo "run $run: update answered: $answer"
        failures=$((failures + 1))
    fi
    parsed=$(since_start | sed -n 's/.*INFO: Updated .*Update: \([0-9]*\)).*/\1/p' | awk '{ n += $1 } END { print n + 0 }')
    if ! result=$(python3 "$here/crash_check.py" "$bindir/skerryctl" "$maildir" "$work/removed"); then
        failures=$((failures + 1))
    fi
    ctl stop >/dev/null
    wait_gone "$pid"
    printf 'run %2d: killed at %5.3f s, %5d of %d renamed by then; recovery parsed %d; %s\n' \
        "$run" "$delay" "$done_by" "$(wc -l < "$work/burst")" "$parsed" "$result"
done
printf 'runs: %d, failures: %d\n' "$runs" "$failures"
[ "$failures" -eq 0 ]
