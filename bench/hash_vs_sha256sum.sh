#!/usr/bin/env bash
# Times `scanctl hash` against `sha256sum` on the same 1 GiB file (page cache warm).
# The two run in turn and the ratio is taken pair by pair, so a change in the
# machine's load during the runs moves both sides of each ratio alike.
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

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_ms() {
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
}

[ "$("$scanctl" hash "$file" 2>&1)" = "$(sha256sum "$file" | cut -d' ' -f1)" ] || { echo "digests differ"; exit 1; }
: > "$work/ours"; : > "$work/theirs"; : > "$work/ratios"
for _ in $(seq "$runs"); do
    a=$(time_ms "$scanctl" hash "$file")
    b=$(time_ms sha256sum "$file")
    echo "$a" >> "$work/ours"
    echo "$b" >> "$work/theirs"
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", a / b }' >> "$work/ratios"
done
awk -v a="$(median < "$work/ours")" -v b="$(median < "$work/theirs")" \
    -v r="$(median < "$work/ratios")" -v lo="$(sort -g "$work/ratios" | head -1)" \
    -v hi="$(sort -g "$work/ratios" | tail -1)" 'BEGIN {
    printf "scanctl hash  median %.3f s\nsha256sum     median %.3f s\n", a / 1000, b / 1000
    printf "ratio         median %.2f (%.2f-%.2f), pair by pair\n", r, lo, hi
}'
