#!/bin/sh
# bench/maildir_marks.sh BIN_DIR WORK [ROUNDS]
# Flag changes alone, repeated, on the Maildir copy that bench/maildir.sh
# laid out in WORK (run that first).
#
# Starts the daemon on WORK/md/Mail (monitor on, delay 200 ms), updates and
# waits for its cache to be loaded, then ROUNDS times (3 by default): 10 000 unread messages of cur/ marked
# read (":2," to ":2,S") in one process, and the same messages marked unread
# again. For each: the time from the last rename until the index answers for
# the last message at its new name, and the parses it cost ("Update:" of the
# log, summed). With SKERRY_PERF set, the first marking is recorded with
# `perf record -g` into WORK/marks.perf.
set -eu

[ $# -ge 2 ] || { echo "usage: bench/maildir_marks.sh BIN_DIR WORK [ROUNDS]" >&2; exit 64; }
bin=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)
rounds=${3:-3}
md=$work/md/Mail
flagged=10000
[ -d "$md/lists" ] || { echo "$md: lay it out with bench/maildir.sh first" >&2; exit 1; }
printf 'monitor delay 200\n' > "$md/skerryd.conf"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

"$bin/skerryctl" -m "$md" stop >/dev/null 2>&1 || true
while pgrep -f "skerryd $md\$" >/dev/null; do sleep 0.2; done
# A casket made first, so that the daemon below starts with an index.
if [ ! -d "$md/casket" ]; then
    "$bin/skerryctl" -m "$md" update >/dev/null
    "$bin/skerryctl" -m "$md" stop >/dev/null
    while pgrep -f "skerryd $md\$" >/dev/null; do sleep 0.2; done
fi
loads=$(grep -c "Database cache updated" "$md/skerryd.log" 2>/dev/null || true)
loads=${loads:-0}
"$bin/skerryctl" -m "$md" update >/dev/null
# Marks come to a daemon that has long been running: its cache loaded.
until [ "$(grep -c "Database cache updated" "$md/skerryd.log")" -gt "$loads" ]; do sleep 0.2; done
# and the walk that follows the load (the second "Updated all" since the
# start), which would otherwise race the renames.
until awk '/Started skerryd/ { c = 0; u = 0 } /Database cache updated/ { c = 1 } /INFO: Updated all/ { u++ }
           END { exit !(c && u >= 2) }' \
    "$md/skerryd.log"; do sleep 0.2; done
pid=$(sed -n 's/.*INFO: Started skerryd\.  Process-Id=//p' "$md/skerryd.log" | tail -1)
list=$(mktemp)
find "$md/lists" -path '*/cur/*' -name '*:2,' | sort | head -n "$flagged" > "$list"
last=$(tail -n 1 "$list")
last_id=$(grep -m1 -i '^message-id:' "$last" | sed 's/^[^:]*: *//; s/\r$//')

# from: the suffix the names have, to: the one they get.
mark() {
    lines=$(wc -l < "$md/skerryd.log")
    if [ -n "${SKERRY_PERF:-}" ] && [ ! -e "$work/marks.perf" ]; then
        perf record ${SKERRY_PERF_ARGS:--g} -o "$work/marks.perf" -p "$pid" 2>/dev/null &
        perf_pid=$!
        sleep 1
    else
        perf_pid=
    fi
    # The list holds the names as they were first: unread, ending in ":2,".
    FROM=$1 TO=$2 perl -ne 'chomp; s/:2,$//; rename("$_$ENV{FROM}", "$_$ENV{TO}") or die "$_: $!\n"' "$list"
    done_at=$(date +%s.%N)
    expected=${last#"$md/"}
    expected=${expected%:2,}$2
    while [ "$("$bin/skerryctl" -m "$md" message-id "$last_id" | head -n 1)" != "$expected" ]; do
        sleep 0.02
    done
    took=$(echo "$(date +%s.%N) - $done_at" | bc)
    [ -z "$perf_pid" ] || { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
    # The folders gathered after the last rename may still be on their way.
    sleep 1
    parses=$(tail -n +"$((lines + 1))" "$md/skerryd.log" | sed -n 's/.*INFO: Updated .*Update: \([0-9]*\)).*/\1/p' |
        awk '{ n += $1 } END { print n + 0 }')
    echo "$3: in the index $took s after the last rename, $parses parsed"
}
for round in $(seq "$rounds"); do
    mark ':2,' ':2,S' "round $round, marked read"
    mark ':2,S' ':2,' "round $round, marked unread"
done
"$bin/skerryctl" -m "$md" stop >/dev/null
rm -f "$list"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
