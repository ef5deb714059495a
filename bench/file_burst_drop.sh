#!/bin/bash
# A file burst hiding a drop: `edr watch` (report-only, or the mode given) in
# private pid and mount namespaces with tmpfs over every folder it watches or
# writes; an unprivileged process (uid 65534) creates COUNT empty files in /tmp
# while root, a second in, drops a file and two scripts carrying a marker
# there, and a second later runs one of them, which execs a small attacker
# (test-helpers/edr_trigger: executable memory, a connect to 127.0.0.1).
# Prints how long the burst took, how long after its end both other drops
# were quarantined, how long after its exec the run script was quarantined
# and its process decided, the monitor's loss lines and its peak resident
# memory.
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
mkdir -p $w/d
printf '#!/bin/sh\n# %s\nexec %s --copy %s x\n' "$marker" "$build/test-helpers/edr_trigger" $w/d \
    > $w/run.sh
chmod 755 $w/dropped.sh $w/run.sh
echo 2000 > /proc/sys/kernel/ns_last_pid
# The event lines are left out of the log: the looks below read it every
# 20 ms, and the burst makes hundreds of thousands of them.
HOME=$w/home XDG_DATA_HOME=$w/home/d XDG_DATA_DIRS=$w/dd HALVANE_RULES=$w/rules \
    "$build/bin/scanctl" edr watch "$mode" --seconds 120 \
    2> >(grep --line-buffered -v '^EDR | ' > $w/watch.log) &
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
cp $w/run.sh /tmp/run.sh
sleep 1
# Its standard input stays open, so it waits for the decision.
execd=$(date +%s%N)
(sleep 60 | /tmp/run.sh > $w/run.out 2>&1) &
runner=$!
# When the run script's quarantine and its process's decision show, from its
# exec on, for at most 30 s.
(
    while [ "$(date +%s%N)" -lt $((execd + 30000000000)) ]; do
        if [ ! -s $w/quarantined.at ] && grep -q 'QUARANTINED /tmp/run.sh' $w/watch.log; then
            since "$execd" > $w/quarantined.at
        fi
        ran=$(sed -n 's/^ready //p' $w/run.out)
        if [ -n "$ran" ] && [ ! -s $w/decided.at ] \
            && grep -qE "^(REPORT-ONLY|MITIGATE) \| pid=$ran " $w/watch.log; then
            since "$execd" > $w/decided.at
        fi
        [ -s $w/quarantined.at ] && [ -s $w/decided.at ] && break
        sleep 0.02
    done
) &
stamps=$!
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
wait $stamps || true
ranQuarantined=$(cat $w/quarantined.at 2>/dev/null || true)
decided=$(cat $w/decided.at 2>/dev/null || true)
if ! grep -q '^ready ' $w/run.out; then
    echo "the run script did not start (quarantined before its exec?): $(head -c 200 $w/run.out)"
else
    echo "run script: quarantined ${ranQuarantined:-never} s, its process decided" \
        "${decided:-never} s after its exec (a look every 20 ms)"
fi
kill $runner 2>/dev/null || true
sleep 2
grep -E '^(QuarantineManager|EdrMonitor: flood from|EdrMonitor: file events lost|InotifyMonitor: file events lost)' $w/watch.log | cut -c1-160 || true
grep VmHWM /proc/$watch/status
kill $watch
wait $watch || true
[ $both = 1 ] && [ -n "$ranQuarantined" ] && [ -n "$decided" ]
