#!/usr/bin/env bash
# Runs `scanctl scan-dir` again and again on a folder whose files another
# process truncates and grows back meanwhile, and counts the runs that did not
# end with their summary (a crash ends a run with a signal and no summary).
# Each file keeps its first 4 KiB of text, so that the content sniff for
# large files still lets it through when it has grown back (with zeros).
# The folder lies in the build folder, outside /tmp.
# Usage: bench/shrinking_files.sh [scanctl] [runs] [files] [MiB each]
set -euo pipefail
scanctl=$(realpath "${1:-build/bin/scanctl}")
runs=${2:-300}
files=${3:-16}
mib=${4:-12}
work=$(mktemp -d "$(dirname "$scanctl")/../shrinking.XXXXXX")
shrinker=
cleanup() {
    if [ -n "$shrinker" ]; then
        kill "$shrinker" 2>/dev/null || true
        wait "$shrinker" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tree" "$work/empty"
for i in $(seq "$files"); do
    # Text, so that the content sniff lets the large files through.
    python3 -c 'import sys; sys.stdout.write(("shrinking file line of text\n" * (int(sys.argv[1]) // 28 + 1))[: int(sys.argv[1])])' \
        "$((mib * 1024 * 1024))" > "$work/tree/f$i.txt"
done
python3 - "$work/tree" "$mib" <<'PY' &
import os, sys
tree, size = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
fds = [os.open(os.path.join(tree, n), os.O_WRONLY) for n in sorted(os.listdir(tree))]
while True:
    for fd in fds:
        os.ftruncate(fd, 4096)
        os.ftruncate(fd, size)
PY
shrinker=$!
export XDG_DATA_HOME=$work/empty XDG_DATA_DIRS=$work/empty XDG_CACHE_HOME=$work/cache
cd "$work/empty"
signalled=0
nosummary=0
for _ in $(seq "$runs"); do
    rc=0
    "$scanctl" scan-dir "$work/tree" > "$work/out" 2>&1 || rc=$?
    if [ "$rc" -gt 1 ]; then
        signalled=$((signalled + 1))
        echo "exit $rc: $(tail -n 2 "$work/out" | tr '\n' ' ')" >&2
    fi
    grep -q '^Summary: ' "$work/out" || nosummary=$((nosummary + 1))
done
echo "$runs runs of scan-dir over $files files of $mib MiB shrinking and growing:"
echo "  ended by a signal or an error exit: $signalled"
echo "  without a summary: $nosummary"
