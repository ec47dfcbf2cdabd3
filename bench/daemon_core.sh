#!/bin/bash
# Two whole-process figures of the daemon core, each in a temporary home:
#  - the start-up cache load of N messages in one folder whose path is 170
#    bytes long (all their URIs share the first 160 bytes): seconds from
#    `skerryctl start` to "Database cache updated";
#  - `skerryctl update` of N new messages with `tasks 1`: wall-clock seconds
#    and the number of "Closed DB" lines it logged.
#
# usage: bench/daemon_core.sh [-n messages] [-b bindir]   (defaults: 1000, build-rel/bin)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
count=1000
bindir=$here/../build-rel/bin
while getopts n:b: opt; do
    case $opt in
    n) count=$OPTARG ;;
    b) bindir=$OPTARG ;;
    *) echo "usage: $0 [-n messages] [-b bindir]" >&2; exit 64 ;;
    esac
done

home=$(mktemp -d)
trap 'HOME=$home "$bindir/skerryctl" stop >/dev/null 2>&1 || true; rm -rf "$home"' EXIT

write_messages() {
    mkdir -p "$1"
    for i in $(seq 1 "$count"); do
        printf 'Subject: m%s\nMessage-ID: <%s@bench>\n\nalpha body %s\n' "$i" "$i" "$i" >"$1/$i"
    done
}

seconds_since() { echo "$(date +%s.%N) - $1" | bc; }

mail=$home/Mail
write_messages "$mail/$(printf 'x%.0s' $(seq 1 170))"
printf 'monitor disable\n' >"$mail/skerryd.conf"
HOME=$home "$bindir/skerryctl" update >/dev/null
HOME=$home "$bindir/skerryctl" stop >/dev/null
sleep 0.5
rm -f "$mail/skerryd.log"
start=$(date +%s.%N)
HOME=$home "$bindir/skerryctl" start >/dev/null
until grep -q "Database cache updated" "$mail/skerryd.log" 2>/dev/null; do sleep 0.05; done
echo "cache load, $count long paths: $(seconds_since "$start") s"
HOME=$home "$bindir/skerryctl" stop >/dev/null
sleep 0.5

rm -rf "$mail"
write_messages "$mail/inbox"
printf 'monitor disable\ntasks 1\n' >"$mail/skerryd.conf"
start=$(date +%s.%N)
HOME=$home "$bindir/skerryctl" update >/dev/null
took=$(seconds_since "$start")
# The database is closed once the burst is over, after the answer.
until grep -q "Closed DB" "$mail/skerryd.log"; do sleep 0.05; done
sleep 0.5
echo "update with tasks 1, $count messages: $took s," \
    "$(grep -c 'Closed DB' "$mail/skerryd.log") Closed DB line(s)"
