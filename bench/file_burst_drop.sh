#!/bin/bash
# A file burst hiding a drop: `edr watch` (report-only, or the mode given) in
# private pid and mount namespaces with tmpfs over every folder it watches or
# writes; an unprivileged process (uid 65534) creates COUNT empty files in /tmp
# while root, a second in, drops a file and a script carrying a marker there.
# Prints how long the burst took, how long after its end both were
# quarantined, the monitor's loss lines and its peak resident memory.
# usage: sudo bench/file_burst_drop.sh BUILD_DIR [COUNT, default 200000] [--auto-kill]
set -euo pipefail
if [ "${HALVANE_BURST_ISOLATED:-}" != 1 ]; then
    export HALVANE_BURST_ISOLATED=1
    exec unshare --pid --fork --mount-proc --mount "$0" "$@"
fi
build=$(realpath "$1")
count=${2:-200000}
mode=${3:---report-only}
mount --make-rprivate /
# /var/lib is covered first so that no folder is made on the machine itself.
mount -t tmpfs -o mode=0755 none /var/lib
mkdir -p /var/lib/halvane
for d in /run /var/lib/halvane; do mount -t tmpfs -o mode=0755 none "$d"; done
for d in /tmp /dev/shm /var/tmp; do mount -t tmpfs -o mode=1777 none "$d"; done
# The cron and unit folders it watches too: --auto-kill may quarantine there.
for d in /etc/cron.d /etc/cron.daily /etc/systemd/system; do
    if [ -d "$d" ]; then mount -t tmpfs -o mode=0755 none "$d"; fi
done
w=/run/burst
mkdir -p $w/rules $w/home
marker="halvane-burst-$RANDOM$RANDOM-marker"
# The dash as an escape: the rule file's own bytes never match.
printf 'rule burst_marker { strings: $m = "%s" condition: $m }\n' \
    "$(printf '%s' "$marker" | sed 's/-/\\x2d/')" > $w/rules/m.yar
printf '#!/bin/sh\n# %s\nexit 0\n' "$marker" > $w/dropped.sh
chmod 755 $w/dropped.sh
echo 2000 > /proc/sys/kernel/ns_last_pid
HOME=$w/home XDG_DATA_HOME=$w/home/d XDG_DATA_DIRS=$w/dd HALVANE_RULES=$w/rules \
    "$build/bin/scanctl" edr watch "$mode" --seconds 120 2> $w/watch.log &
watch=$!
# Seconds since a `date +%s%N` stamp, to the millisecond, without bc.
since() {
    local ns=$(($(date +%s%N) - $1))
    printf '%d.%03d' $((ns / 1000000000)) $((ns / 1000000 % 1000))
}
# The sensors, for at most a minute, while the watch still runs.
for _ in $(seq 1 300); do
    grep -q 'eBPF' $w/watch.log 2>/dev/null && break
    if ! kill -0 $watch 2>/dev/null; then
        echo "edr watch ended before its sensors started:" >&2
        tail -n 20 $w/watch.log >&2
        exit 1
    fi
    sleep 0.2
done
if ! grep -q 'eBPF' $w/watch.log; then
    echo "edr watch named no sensor within 60 s" >&2
    exit 1
fi
sleep 4
start=$(date +%s%N)
"$build/test-helpers/file_burst" /tmp f "$count" 65534 > $w/burst.out &
burst=$!
sleep 1
printf 'x %s\n' "$marker" > /tmp/marker.bin
# Made executable beforehand and copied with its mode: a chmod after the
# drop can come too late when the monitor has already quarantined it.
cp $w/dropped.sh /tmp/dropped.sh
wait $burst
end=$(date +%s%N)
echo "burst: $(cat $w/burst.out) files in $(since "$start") s"
both=0
deadline=$((end + 30000000000))
while [ "$(date +%s%N)" -lt $deadline ]; do
    if grep -q 'QUARANTINED /tmp/marker.bin' $w/watch.log \
        && grep -q 'QUARANTINED /tmp/dropped.sh' $w/watch.log; then
        both=1
        break
    fi
    sleep 0.05
done
if [ $both = 1 ]; then
    echo "both quarantined $(since "$end") s after the burst's end"
else
    echo "not quarantined within 30 s of the burst's end"
fi
sleep 2
grep -E '^(QuarantineManager|EdrMonitor: flood from|EdrMonitor: file events lost|InotifyMonitor: file events lost)' $w/watch.log | cut -c1-160 || true
grep VmHWM /proc/$watch/status
kill $watch
wait $watch || true
[ $both = 1 ]
