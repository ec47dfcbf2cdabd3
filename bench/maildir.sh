#!/bin/sh
# bench/maildir.sh BIN_DIR WORK [MESSAGES]
# The same mail as MH folders and as Maildir folders, side by side.
#
# Unpacks the bulk corpus into WORK/mh/Mail (its MH folders, lists/NAME/N),
# then lays out WORK/md/Mail/lists/NAME as Maildir folders holding hard links
# to the same files: names as delivery agents make them
# (TIME.MmicrosPpid.host), a fifth of them unread in new/, the rest in cur/
# with ":2," and, for most, the S (seen) flag. MESSAGES (all by default)
# keeps that many of each list, from its first.
#
# Then, for each copy: the wall time of the first `skerryctl update` into an
# empty casket (twice, in turn), and the CPU time of the daemon per no-change update
# (bench/noop_update.sh). For the Maildir copy, with the monitor on (delay
# 200 ms): 10 000 unread messages in cur/ marked read (":2," to ":2,S") at
# once, and the time from the last rename until the index answers for the
# last one at its new name; the parses it cost are read from the log. Last,
# the update after a backup of the MH copy by hard links (cp -al).
set -eu

[ $# -ge 2 ] || { echo "usage: bench/maildir.sh BIN_DIR WORK [MESSAGES]" >&2; exit 64; }
bin=$(cd "$1" && pwd)
work=$2
keep=${3:-0}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${SKERRY_CORPUS:-$here/../../shared/corpus}
flagged=10000

mkdir -p "$work/mh/Mail" "$work/md/Mail"
work=$(cd "$work" && pwd)
mh=$work/mh/Mail
md=$work/md/Mail

if [ ! -d "$mh/lists" ]; then
    tar -C "$mh" -xJf "$corpus/bulk.tar.xz"
    rm -f "$mh/MANIFEST.tsv"
    if [ "$keep" -gt 0 ]; then
        for list in "$mh"/lists/*; do
            find "$list" -type f | awk -F/ -v keep="$keep" '$NF + 0 > keep' | xargs -r rm -f
        done
    fi
fi

# One Maildir folder per list: message N of the list becomes a file named
# after a delivery at 1700000000 + N seconds.
if [ ! -d "$md/lists" ]; then
    for list in "$mh"/lists/*; do
        name=$(basename "$list")
        box=$md/lists/$name
        mkdir -p "$box/cur" "$box/new" "$box/tmp"
        ls "$list" | SRC=$list BOX=$box perl -ne '
            chomp; my $n = $_ + 0;
            my $base = sprintf("%d.M%06dP%d.bench", 1700000000 + $n, $n % 1000000, 4000 + $n % 997);
            my $dest = $n % 5 == 0 ? "new/$base" : $n % 3 == 0 ? "cur/$base:2," : "cur/$base:2,S";
            link("$ENV{SRC}/$_", "$ENV{BOX}/$dest") or die "$_: $!\n";
        '
    done
fi
printf 'monitor disable\n' > "$mh/skerryd.conf"
printf 'monitor delay 200\n' > "$md/skerryd.conf"

count() { find "$1/lists" -type f ! -path "$1/lists/*/tmp/*" | wc -l; }
echo "messages: MH $(count "$mh"), Maildir $(count "$md")"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

first_update() {
    dir=$1
    rm -rf "$dir/casket" "$dir/skerryd.log"
    start=$(date +%s.%N)
    "$bin/skerryctl" -m "$dir" update >/dev/null
    echo "first update, $2: $(echo "$(date +%s.%N) - $start" | bc) s"
    "$bin/skerryctl" -m "$dir" stop >/dev/null
    sleep 1
}
# Twice each, in turn, as the machine's load wanders.
for round in 1 2; do
    first_update "$mh" MH
    first_update "$md" Maildir
done
echo "no-change updates, MH:"
sh "$here/noop_update.sh" "$bin" "$mh"
echo "no-change updates, Maildir:"
sh "$here/noop_update.sh" "$bin" "$md"

# Marking read: the unread messages of cur/ across the lists, up to 10 000,
# once the daemon has loaded its cache, as one that has long been running has.
loads=$(grep -c "Database cache updated" "$md/skerryd.log" || true)
"$bin/skerryctl" -m "$md" update >/dev/null
until [ "$(grep -c "Database cache updated" "$md/skerryd.log")" -gt "$loads" ]; do sleep 0.2; done
# and the walk that follows the load (the second "Updated all" since the
# start), which would otherwise race the renames.
until awk '/Started skerryd/ { c = 0; u = 0 } /Database cache updated/ { c = 1 } /INFO: Updated all/ { u++ }
           END { exit !(c && u >= 2) }' \
    "$md/skerryd.log"; do sleep 0.2; done
list=$(mktemp)
find "$md/lists" -path '*/cur/*' -name '*:2,' | head -n "$flagged" > "$list"
last=$(tail -n 1 "$list")
last_id=$(grep -m1 -i '^message-id:' "$last" | sed 's/^[^:]*: *//; s/\r$//')
lines=$(wc -l < "$md/skerryd.log")
# In one process, as a mail reader would do it, not one mv per message.
perl -ne 'chomp; rename($_, "${_}S") or die "$_: $!\n"' "$list"
done_at=$(date +%s.%N)
expected=${last#"$md/"}S
while [ "$("$bin/skerryctl" -m "$md" message-id "$last_id" | head -n 1)" != "$expected" ]; do
    sleep 0.02
done
echo "marked $(wc -l < "$list") read: in the index $(echo "$(date +%s.%N) - $done_at" | bc) s after the last rename"
tail -n +"$((lines + 1))" "$md/skerryd.log" | grep 'INFO: Updated' || true
"$bin/skerryctl" -m "$md" stop >/dev/null
rm -f "$list"

# A backup by hard links of the whole MH copy: every file's change time
# moves, no byte does. The daemon is started anew and its cache loaded first.
while pgrep -f "skerryd $mh\$" >/dev/null; do sleep 0.2; done
cp -al "$mh/lists" "$work/backup"
loads=$(grep -c "Database cache updated" "$mh/skerryd.log" || true)
"$bin/skerryd" "$mh"
until [ "$(grep -c "Database cache updated" "$mh/skerryd.log")" -gt "$loads" ]; do sleep 0.2; done
start=$(date +%s.%N)
"$bin/skerryctl" -m "$mh" update >/dev/null
echo "update after cp -al of the MH copy: $(echo "$(date +%s.%N) - $start" | bc) s"
grep 'INFO: Updated' "$mh/skerryd.log" | tail -n 1
"$bin/skerryctl" -m "$mh" stop >/dev/null
rm -rf "$work/backup"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
