#!/usr/bin/env bash
# Times `scanctl scan-dir` against the yara tool on one thread and on every
# core, on the same generated corpus and rules (page cache warm); runs
# alternate, and each command reports its median wall and CPU time.
# Usage: bench/scan_vs_yara.sh [build-dir] [runs] [files]
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-7}
files=${3:-20000}
scanctl=$build/bin/scanctl
# Outside /tmp on purpose: the verdict calls everything under /tmp suspicious
# and scan-dir would print every file.
work=$(mktemp -d "$build/bench-scan.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_scancorpus" "$work/corpus" "$files" 240 1
mkdir -p "$work/empty"
find "$work/corpus/tree" -type f -print0 | xargs -0 cat > /dev/null

# scanctl also loads the shipped rules beside it, so yara gets them too.
# yara's -z skips files of that size and above, scan-dir scans up to 16 MiB
# inclusive: 16777217 makes both cover the same files.
# XDG_CACHE_HOME: scan-dir keeps its compiled rules in the work folder.
export HALVANE_RULES=$work/corpus/rules XDG_DATA_HOME=$work/empty XDG_DATA_DIRS=$work/empty \
    XDG_CACHE_HOME=$work/cache
ours_cmd=("$scanctl" scan-dir "$work/corpus/tree")
cores=$(nproc)
yara_args=(-r -N -f -z 16777217 "$work/corpus/rules/bench.yar" "$build/bin/rules/edr.yar"
           "$work/corpus/tree")
yara_cmd=(yara -p 1 "${yara_args[@]}")
yaran_cmd=(yara -p "$cores" "${yara_args[@]}")

cd "$work/empty"
ours_hits=$("${ours_cmd[@]}" 2>&1 | grep -c 'status=malicious' || true)
yara_hits=$("${yara_cmd[@]}" | awk '{print $2}' | sort -u | wc -l)
[ "$ours_hits" = "$yara_hits" ] || { echo "matched files differ: scanctl $ours_hits, yara $yara_hits"; exit 1; }

# One run: "wall cpu" in seconds.
measure() {
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" > /dev/null 2>&1 || true
    # time adds a line before its figures when the command exits non-zero.
    tail -n 1 "$work/time" | awk '{printf "%.3f %.3f\n", $1, $2 + $3}'
}
: > "$work/ours"; : > "$work/yara1"; : > "$work/yaran"
for _ in $(seq "$runs"); do
    measure "${ours_cmd[@]}" >> "$work/ours"
    measure "${yara_cmd[@]}" >> "$work/yara1"
    measure "${yaran_cmd[@]}" >> "$work/yaran"
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
col() { awk -v c="$2" '{print $c}' "$work/$1" | median; }
echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v ow="$(col ours 1)" -v oc="$(col ours 2)" -v w1="$(col yara1 1)" -v c1="$(col yara1 2)" \
    -v wn="$(col yaran 1)" -v cn="$(col yaran 2)" -v n="$cores" -v f="$files" -v h="$ours_hits" \
    -v r="$runs" 'BEGIN {
    printf "%d files, %d matched; medians of %d alternating runs\n", f, h, r
    printf "                     wall       cpu\n"
    printf "scanctl scan-dir  %7.2f s %7.2f s\n", ow, oc
    printf "yara -p 1         %7.2f s %7.2f s\n", w1, c1
    printf "yara -p %-2d        %7.2f s %7.2f s\n", n, wn, cn
    printf "ratio to -p 1     %7.2fx  %7.2fx\n", ow / w1, oc / c1
    printf "ratio to -p %-2d    %7.2fx  %7.2fx\n", n, ow / wn, oc / cn
}'
