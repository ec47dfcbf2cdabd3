#!/bin/bash
# Load on a daemon that is indexing: unpacks the bulk corpus into a temporary
# mail directory, starts an update of all of it, and meanwhile runs
# load_client (concurrent searches, message-id lookups and smew requests,
# plus idle connections held open). Samples the daemon's memory and
# descriptors every five seconds and prints its peak memory (VmHWM).
#
# usage: bench/load.sh [-c clients] [-t seconds] [-I idle] [-N nofile] [-p ms] [-H] [-b bindir]
#   defaults: 100 clients, 600 s, 1000 idle connections, build-rel/bin;
#   -c 0 runs the update alone; -p and -H go to load_client (pauses
#   between requests, heavy searches);
#   -N starts the daemon with that descriptor limit, so that idle
#   connections can use its descriptors up
#   (configure that with -DCMAKE_BUILD_TYPE=Release -DSKERRY_BENCH=ON;
#   load_client comes with SKERRY_BENCH). SKERRY_SHARED_DIR names the
#   directory holding corpus/bulk.tar.xz (default: ../shared beside the
#   source tree).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
clients=100
seconds=600
idle=1000
nofile=
client_opts=()
bindir=$here/../build-rel/bin
shared=${SKERRY_SHARED_DIR:-$here/../../shared}
while getopts c:t:I:N:p:Hb: opt; do
    case $opt in
    c) clients=$OPTARG ;;
    t) seconds=$OPTARG ;;
    I) idle=$OPTARG ;;
    N) nofile=$OPTARG ;;
    p) client_opts+=(-p "$OPTARG") ;;
    H) client_opts+=(-H) ;;
    b) bindir=$OPTARG ;;
    *) sed -n 's/^# \{0,1\}//;8,17p' "$0" >&2; exit 64 ;;
    esac
done
bindir=$(cd "$bindir" && pwd)
corpus=$shared/corpus/bulk.tar.xz
[ -r "$corpus" ] || { echo "load.sh: $corpus is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/skerry-load.XXXXXX)
export HOME=$work
maildir=$work/Mail
mkdir "$maildir"
pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        "$bindir/skerryctl" -m "$maildir" stop >/dev/null 2>&1 || kill "$pid"
    fi
    jobs -p | xargs -r kill 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM
ctl() { "$bindir/skerryctl" -m "$maildir" "$@"; }

tar -C "$maildir" -xJf "$corpus"
rm -f "$maildir/MANIFEST.tsv"
messages=$(find "$maildir/lists" -type f | wc -l)
# Message-IDs to ask for: every 20th message of the store.
find "$maildir/lists" -type f | sort | awk 'NR % 20 == 0' |
    xargs grep -h -m1 -i '^message-id:' | sed 's/^[^:]*: *//; s/[[:space:]]*$//' | grep . >"$work/ids"
echo "store: $messages messages, $(du -sm "$maildir" | cut -f1) MB; $(wc -l <"$work/ids") Message-IDs to ask for"

if [ -n "$nofile" ]; then
    prlimit --nofile="$nofile:$nofile" "$bindir/skerryctl" -m "$maildir" start >/dev/null
else
    ctl start >/dev/null
fi
pid=$(sed -n 's/.*INFO: Started skerryd\.  Process-Id=//p' "$maildir/skerryd.log" | tail -1)

(
    t0=$(date +%s.%N)
    ctl update >"$work/update.out"
    echo "$(date +%s.%N) - $t0" | bc >"$work/update.time"
) &
updater=$!

: >"$work/samples"
(
    while kill -0 "$pid" 2>/dev/null; do
        echo "$(date +%s) $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status") $(ls "/proc/$pid/fd" | wc -l)" >>"$work/samples"
        sleep 5
    done
) &
sampler=$!

status=0
if [ "$clients" -gt 0 ]; then
    "$bindir/load_client" -s "$maildir/.skerry.sock" -i "$work/ids" -c "$clients" -t "$seconds" -I "$idle" \
        "${client_opts[@]}" || status=$?
    echo "at the end of the load: $(ctl status | grep -E '^job [0-9]+ done:' | tr '\n' ' ')"
fi

if [ -s "$work/update.time" ]; then
    echo "update: $(tr '\n' ' ' <"$work/update.out")in $(printf '%.0f' "$(cat "$work/update.time")") s, within the load"
else
    echo "update: still running when the load ended; waiting for it"
    wait "$updater"
    echo "update: $(tr '\n' ' ' <"$work/update.out")in $(printf '%.0f' "$(cat "$work/update.time")") s"
fi
wait "$updater" 2>/dev/null || true
echo "update rate: $(echo "$messages / $(cat "$work/update.time")" | bc) messages/s"
echo "indexed: $(ctl csearch -vu -max 1000000 '[UVSET]' | wc -l) documents"
echo "daemon: $(grep -E '^Vm(HWM|RSS)' "/proc/$pid/status" | tr -s ' \t' ' ' | tr '\n' ' ')"
awk '{ if ($2 > rss) rss = $2; if ($3 > fd) fd = $3 } END { printf "samples: peak VmRSS %d kB, peak descriptors %d\n", rss, fd }' "$work/samples"
echo "log: $(cat "$maildir"/skerryd.log* | grep -c 'accept(): Too many open files') lines out of descriptors, $(cat "$maildir"/skerryd.log* | grep -c 'accept(): descriptors available again') of recovery"
echo "log: $(cd "$maildir" && ls -l skerryd.log* | awk '{ printf "%s %d B; ", $9, $5 }')"
kill "$sampler" 2>/dev/null || true
ctl stop >/dev/null
while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
exit "$status"
