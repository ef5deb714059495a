#!/usr/bin/env bash
# Checks that two scanctl builds print the same bytes and exit alike for
# `scan-dir` on the same folder with the same rules: with the rule folder in
# HALVANE_RULES (or the shipped rules only, when none is given), once plain
# and once with --verbose, which prints every file in listing order.
# Usage: bench/same_output.sh old-scanctl new-scanctl folder [rule-folder]
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
tree=$(realpath "$3")
rules=${4:+$(realpath "$4")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty"
# XDG_CACHE_HOME: the compiled rules the new build keeps stay in the work folder.
export XDG_DATA_HOME=$work/empty XDG_DATA_DIRS=$work/empty XDG_CACHE_HOME=$work/cache
if [ -n "$rules" ]; then export HALVANE_RULES=$rules; else unset HALVANE_RULES; fi
cd "$work/empty"
status=0
for flag in "" --verbose; do
    for which in old new; do
        bin=$old; [ "$which" = new ] && bin=$new
        rc=0
        "$bin" scan-dir $flag "$tree" > "$work/$which.out" 2>&1 || rc=$?
        echo "exit $rc" >> "$work/$which.out"
    done
    lines=$(wc -l < "$work/new.out")
    if cmp -s "$work/old.out" "$work/new.out"; then
        echo "same: scan-dir ${flag:-(plain)} $tree, rules ${rules:-shipped} ($lines lines)"
    else
        echo "DIFFERENT: scan-dir ${flag:-(plain)} $tree, rules ${rules:-shipped}"
        diff "$work/old.out" "$work/new.out" | head -20
        status=1
    fi
done
exit $status
