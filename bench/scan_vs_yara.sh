#!/usr/bin/env bash
# Times `scanctl scan-dir` against the single-threaded yara tool on the same
# generated corpus and rules (page cache warm), median wall time of each.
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
export HALVANE_RULES=$work/corpus/rules XDG_DATA_HOME=$work/empty XDG_DATA_DIRS=$work/empty
ours_cmd=("$scanctl" scan-dir "$work/corpus/tree")
yara_cmd=(yara -r -N -f -p 1 -z 16777217 "$work/corpus/rules/bench.yar" "$build/bin/rules/edr.yar"
          "$work/corpus/tree")

cd "$work/empty"
ours_hits=$("${ours_cmd[@]}" 2>&1 | grep -c 'status=malicious' || true)
yara_hits=$("${yara_cmd[@]}" | awk '{print $2}' | sort -u | wc -l)
[ "$ours_hits" = "$yara_hits" ] || { echo "matched files differ: scanctl $ours_hits, yara $yara_hits"; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_runs() {
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s%N)
        "$@" > /dev/null 2>&1 || true
        end=$(date +%s%N)
        echo $(( (end - start) / 1000000 ))
    done
}
ours=$(time_runs "${ours_cmd[@]}" | median)
theirs=$(time_runs "${yara_cmd[@]}" | median)
awk -v a="$ours" -v b="$theirs" -v n="$files" -v h="$ours_hits" 'BEGIN {
    printf "%d files, %d matched\nscanctl scan-dir  median %.3f s\nyara -p 1         median %.3f s\nratio             %.2f\n", n, h, a / 1000, b / 1000, a / b
}'
