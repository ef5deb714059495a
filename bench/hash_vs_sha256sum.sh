#!/usr/bin/env bash
# Times `scanctl hash` against `sha256sum` on the same 1 GiB file (page cache warm).
# Usage: bench/hash_vs_sha256sum.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-7}
scanctl=$(realpath "$build/bin/scanctl")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/blob
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_runs() {
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s%N)
        "$@" > /dev/null 2>&1
        end=$(date +%s%N)
        echo $(( (end - start) / 1000000 ))
    done
}

[ "$("$scanctl" hash "$file" 2>&1)" = "$(sha256sum "$file" | cut -d' ' -f1)" ] || { echo "digests differ"; exit 1; }
ours=$(time_runs "$scanctl" hash "$file" | median)
theirs=$(time_runs sha256sum "$file" | median)
awk -v a="$ours" -v b="$theirs" 'BEGIN {
    printf "scanctl hash  median %.3f s\nsha256sum     median %.3f s\nratio         %.2f\n", a / 1000, b / 1000, a / b
}'
