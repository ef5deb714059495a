#!/usr/bin/env bash
# Times `scanctl scan-dir` against the yara tool on one thread and on every
# core, on a copy of a real system folder with the generated rule set shaped
# like public collections (bench/gen_rule_corpus.py). Runs alternate between
# the commands; each reports its median wall time and median CPU time
# (user + system), and the ratios against yara. Page cache warm. scan-dir
# runs twice per round: with the compiled rules an earlier run kept (its
# rule cache, the usual case) and with that cache emptied first (it compiles,
# as yara does on every run). Then the start-up alone: both on an empty folder.
# Usage: bench/rules_vs_yara.sh [build-dir] [runs] [folder to copy]
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
source_dir=${3:-/usr/lib/x86_64-linux-gnu}
here=$(dirname "$(realpath "$0")")
scanctl=$build/bin/scanctl
cores=$(nproc)
# Outside /tmp on purpose: the verdict calls everything under /tmp suspicious
# and scan-dir would print every file.
work=$(mktemp -d "$build/bench-rules.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_rule_corpus.py" "$work/rules" 5000 700 1
# Links are copied as links; files the user cannot read are left out.
cp -a "$source_dir" "$work/tree" 2> /dev/null || true
mkdir -p "$work/empty"
find "$work/tree" -type f -print0 | xargs -0 cat > /dev/null 2>&1 || true

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tree: copy of $source_dir, $(find "$work/tree" -type f | wc -l) files, $(du -sh "$work/tree" | cut -f1)"
echo "rules: $(cat "$work"/rules/*.yar | grep -c '^rule') in $(ls "$work"/rules | wc -l) files, plus the shipped edr.yar"

# scanctl also loads the shipped rules beside it, so yara gets them too.
# yara's -z skips files of that size and above, scan-dir scans up to 16 MiB
# inclusive: 16777217 makes both cover the same files.
# XDG_CACHE_HOME: scan-dir keeps its compiled rules in the work folder.
export HALVANE_RULES=$work/rules XDG_DATA_HOME=$work/empty XDG_DATA_DIRS=$work/empty \
    XDG_CACHE_HOME=$work/cache
ours_cmd=("$scanctl" scan-dir "$work/tree")
yara_args=(-r -N -f -z 16777217 "$work"/rules/*.yar "$build/bin/rules/edr.yar" "$work/tree")
yara1_cmd=(yara -p 1 "${yara_args[@]}")
yaran_cmd=(yara -p "$cores" "${yara_args[@]}")

cd "$work/empty"
# scan-dir lists a file once under each name it is reached by, links
# included, while yara -r skips links; and scan-dir skips files over 1 MiB
# that are not ELF, scripts or text (its content sniff), such as ar archives.
# Besides these, both must find the same files.
# scan-dir exits with 1 when it found something.
{ "${ours_cmd[@]}" 2>&1 || true; } | grep 'status=malicious' | sed 's/^ *//; s/ | status=.*//' \
    | while IFS= read -r path; do [ -L "$path" ] || echo "$path"; done | sort -u > "$work/ours.list"
{ "${yara1_cmd[@]}" 2> /dev/null || true; } | cut -d' ' -f2- | sort -u > "$work/yara.list"
only_ours=$(comm -23 "$work/ours.list" "$work/yara.list" | wc -l)
sniffed=0
while IFS= read -r path; do
    magic=$(head -c 4 "$path" | od -An -tx1 | tr -d ' ')
    if [ "$(stat -c %s "$path")" -le 1048576 ] || [ "$magic" = 7f454c46 ] \
        || [ "${magic:0:4}" = 2321 ]; then
        echo "found by yara only: $path"; only_ours=$((only_ours + 1))
    fi
    sniffed=$((sniffed + 1))
done < <(comm -13 "$work/ours.list" "$work/yara.list")
echo "matched files: $(wc -l < "$work/yara.list") by yara, $(wc -l < "$work/ours.list") by scan-dir" \
    "($sniffed larger non-ELF files left out by its content sniff)"
[ "$only_ours" = 0 ] || { echo "matched files differ"; exit 1; }

# One run: "wall cpu" in seconds.
measure() {
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" > /dev/null 2>&1 || true
    # time adds a line before its figures when the command exits non-zero.
    tail -n 1 "$work/time" | awk '{printf "%.3f %.3f\n", $1, $2 + $3}'
}
: > "$work/ours"; : > "$work/cold"; : > "$work/yara1"; : > "$work/yaran"
for _ in $(seq "$runs"); do
    measure "${ours_cmd[@]}" >> "$work/ours"
    rm -rf "$work/cache"
    measure "${ours_cmd[@]}" >> "$work/cold"
    measure "${yara1_cmd[@]}" >> "$work/yara1"
    measure "${yaran_cmd[@]}" >> "$work/yaran"
done
# Start-up: the same commands on an empty folder, alternating, twice as many runs.
: > "$work/start_warm"; : > "$work/start_cold"; : > "$work/start_yara"
for _ in $(seq $((runs * 2))); do
    measure "$scanctl" scan-dir "$work/empty" >> "$work/start_warm"
    rm -rf "$work/cache"
    measure "$scanctl" scan-dir "$work/empty" >> "$work/start_cold"
    measure yara -p 1 "${yara_args[@]:0:$((${#yara_args[@]} - 1))}" "$work/empty" \
        >> "$work/start_yara"
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
col() { awk -v c="$2" '{print $c}' "$work/$1" | median; }
ow=$(col ours 1); oc=$(col ours 2)
kw=$(col cold 1); kc=$(col cold 2)
w1=$(col yara1 1); c1=$(col yara1 2)
wn=$(col yaran 1); cn=$(col yaran 2)
sw=$(col start_warm 1); sc=$(col start_cold 1); sy=$(col start_yara 1)
awk -v ow="$ow" -v oc="$oc" -v kw="$kw" -v kc="$kc" -v w1="$w1" -v c1="$c1" -v wn="$wn" -v cn="$cn" \
    -v sw="$sw" -v sc="$sc" -v sy="$sy" -v n="$cores" -v r="$runs" 'BEGIN {
    printf "medians of %d alternating runs          wall       cpu\n", r
    printf "scanctl scan-dir (rules kept)         %7.2f s %7.2f s\n", ow, oc
    printf "scanctl scan-dir (rules compiled)     %7.2f s %7.2f s\n", kw, kc
    printf "yara -p 1                             %7.2f s %7.2f s\n", w1, c1
    printf "yara -p %-2d                            %7.2f s %7.2f s\n", n, wn, cn
    printf "scan-dir kept / yara -p 1             %7.2fx  %7.2fx\n", ow / w1, oc / c1
    printf "scan-dir kept / yara -p %-2d            %7.2fx  %7.2fx\n", n, ow / wn, oc / cn
    printf "scan-dir compiled / yara -p 1         %7.2fx  %7.2fx\n", kw / w1, kc / c1
    printf "scan-dir compiled / yara -p %-2d        %7.2fx  %7.2fx\n", n, kw / wn, kc / cn
    printf "start-up, medians of %d runs (wall): scan-dir %.2f s with kept rules, %.2f s compiling; yara %.2f s\n", 2 * r, sw, sc, sy
    printf "start-up / yara compile: %.2fx kept, %.2fx compiling\n", sw / sy, sc / sy
}'
