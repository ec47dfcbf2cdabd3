#!/bin/bash
# Crash consistency at scale: kills the daemon with SIGKILL at random moments
# of updates of a generated mail store (every Message-ID unique), changes the
# store while it is down, restarts it, updates, and checks that every message
# file is found exactly once by its Message-ID and that nothing is left of
# removed files.
#
# usage: bench/crash.sh [-r runs] [-n messages] [-b bindir]
#   -r  number of kill-and-recover runs (default 20)
#   -n  messages in the store (default 10000)
#   -b  directory holding skerryd and skerryctl (default build-rel/bin;
#       configure it with -DCMAKE_BUILD_TYPE=Release)
#
# Runs cycle through four kinds: a full update of an emptied index, two
# incremental updates (a tenth of the store removed and as many new messages
# added), each killed at a random moment; and an incremental update left to
# finish, killed while the daemon stops. One line per run, then a summary.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=20
count=10000
bindir=$here/../build-rel/bin
while getopts r:n:b: opt; do
    case $opt in
    r) runs=$OPTARG ;;
    n) count=$OPTARG ;;
    b) bindir=$OPTARG ;;
    *) sed -n 's/^# \{0,1\}//;8,12p' "$0" >&2; exit 64 ;;
    esac
done
bindir=$(cd "$bindir" && pwd)

work=$(mktemp -d /tmp/skerry-crash.XXXXXX)
export HOME=$work
maildir=$work/Mail
mkdir "$maildir"
pid=

cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -9 "$pid"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

ctl() { "$bindir/skerryctl" -m "$maildir" "$@"; }
now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }

start_daemon() {
    ctl start >/dev/null
    pid=$(sed -n 's/.*INFO: Started skerryd\.  Process-Id=//p' "$maildir/skerryd.log" | tail -1)
}

wait_gone() {
    while kill -0 "$1" 2>/dev/null; do sleep 0.05; done
}

next=$((count + 1))
add_messages() {
    python3 "$here/gen_store.py" "$maildir" "$1" --first "$next" --seed "$next"
    next=$((next + $1))
}

# Removes n random message files; their Message-IDs go to the removed list.
remove_messages() {
    find "$maildir" -path "$maildir/casket" -prune -o -type f -regex '.*/f[0-9]+/[0-9]+' -print |
        shuf -n "$1" | while read -r f; do
            sed -n 's/^Message-ID: //p;/^$/q' "$f"
            rm "$f"
        done >>"$work/removed"
}

python3 "$here/gen_store.py" "$maildir" "$count"
: >"$work/removed"
start_daemon
t0=$(now)
ctl update >/dev/null
full=$(elapsed "$t0")
ctl stop >/dev/null
wait_gone "$pid"
printf 'store: %d messages, %s MB; full update %.1f s\n' "$count" \
    "$(du -sm --exclude=casket "$maildir" | cut -f1)" "$full"

failures=0
mid_update=0
for run in $(seq 1 "$runs"); do
    kind=$((run % 4))
    case $kind in
    1) rm -rf "$maildir/casket"; what="full update"; window=$full ;;
    2 | 3) what="incremental update"; window=$(echo "$full / 8" | bc -l) ;;
    0) what="stop after update"; window=0.3 ;;
    esac
    if [ "$kind" -ne 1 ]; then
        remove_messages $((count / 10))
        add_messages $((count / 10))
    fi
    start_daemon
    delay=$(python3 -c "import random; print(round(random.uniform(0.05, $window), 3))")
    if [ "$kind" -eq 0 ]; then
        ctl update >/dev/null
        ctl stop >/dev/null &
        sleep "$delay"
        if kill -9 "$pid" 2>/dev/null; then
            state="stopping"
        else
            state="already stopped"
        fi
        wait
    else
        ctl update >"$work/update.out" 2>&1 &
        client=$!
        sleep "$delay"
        kill -9 "$pid"
        wait "$client" || true
        if grep -q "new messages...done" "$work/update.out"; then
            state="after the update"
        else
            state="mid-update"
            mid_update=$((mid_update + 1))
        fi
    fi
    wait_gone "$pid"
    last=$(tail -1 "$maildir/skerryd.log" | cut -c21-)

    # Changes made while the daemon is down.
    remove_messages 50
    add_messages 50

    start_daemon
    t0=$(now)
    answer=$(ctl update)
    recovery=$(elapsed "$t0")
    if [ "${answer##*$'\n'}" != "new messages...done" ]; then
        echo "run $run: update answered: $answer"
        failures=$((failures + 1))
    fi
    if ! result=$(python3 "$here/crash_check.py" "$bindir/skerryctl" "$maildir" "$work/removed"); then
        failures=$((failures + 1))
    fi
    ctl stop >/dev/null
    wait_gone "$pid"
    printf 'run %2d: %-18s killed at %6.3f s (%s; last log: %s); recovery update %.1f s; %s\n' \
        "$run" "$what" "$delay" "$state" "$last" "$recovery" "$result"
done
printf 'runs: %d, killed mid-update: %d, failures: %d\n' "$runs" "$mid_update" "$failures"
[ "$failures" -eq 0 ]
