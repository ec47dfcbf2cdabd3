#!/bin/sh
# bench/noop_update.sh BIN_DIR MAILDIR [UPDATES]
# Starts BIN_DIR/skerryd in the foreground on an indexed MAILDIR, lets it
# load its cache and settle, runs one `skerryctl update` to warm up, then
# UPDATES more (5 by default) with nothing changed, and prints the wall time
# of each and the CPU seconds (user + system, /proc/PID/stat) the daemon
# spent per update over them; then stops it.
set -eu

[ $# -ge 2 ] || { echo "usage: bench/noop_update.sh BIN_DIR MAILDIR [UPDATES]" >&2; exit 64; }
bin=$1
dir=$2
n=${3:-5}
log=$(mktemp)
tck=$(getconf CLK_TCK)

"$bin/skerryd" -d "$dir" 2>"$log" &
pid=$!
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
update() {
    out=$("$bin/skerryctl" -m "$dir" update)
    [ "$out" = "new messages...done" ] || { echo "update answered: $out" >&2; exit 1; }
}

until grep -q "Database cache updated" "$log"; do sleep 0.2; done
# Settled when a second passes without CPU time.
last=-1
while [ "$(ticks)" != "$last" ]; do last=$(ticks); sleep 1; done

update
before=$(ticks)
walls=""
i=0
while [ $i -lt $n ]; do
    start=$(date +%s.%N)
    update
    walls="$walls $(echo "$(date +%s.%N) - $start" | bc)"
    i=$((i + 1))
done
after=$(ticks)

echo "wall s:$walls"
echo "daemon CPU s per update: $(echo "scale=3; ($after - $before) / $tck / $n" | bc)"
"$bin/skerryctl" -m "$dir" stop >/dev/null
wait $pid || true
rm -f "$log"
