#!/usr/bin/env bash
# Speed of a whole task against the command-line peers, side by side on one
# warm tree of 100,000 files (about 1 GB) from zerafin-gen-tree.
#
#   bench/bench_task.sh [TREE] [ROUNDS] [PART]
#   BASELINE=OLD/zerafin-task bench/bench_task.sh TREE ROUNDS regex
#
# TREE defaults to /tmp/zerafin-tree-100k and is generated when missing.
# PART is "all" (the default) or "regex" for the regular expressions alone.
# Reports the best of ROUNDS (3) wall times:
#   find:    zerafin-task (match case off) against grep -rliF with --include;
#   replace: zerafin-task (match case on, with its journal) against
#            grep -rlZF | xargs -0 sed -i, each on a fresh copy of the tree,
#            after sync, so that neither pays for the other's writes;
#   undo:    zerafin-task --undo of that replace, against the replace;
# and the runner's peak memory (maximum resident set). Then the median of
# ROUNDS for regular expressions, each round running side by side:
#   the literal find (match case off; with BASELINE also that runner's);
#   charset=(gb2312|gbk) with match case, against grep -rlP;
#   ZERAFIN_(NEEDLE|OTHER) without (found in 10% of the files), against
#   grep -rliP; both with the same --include masks.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$ROOT/build/bench"
TREE="${1:-/tmp/zerafin-tree-100k}"
ROUNDS="${2:-3}"
PART="${3:-all}"
NEEDLE=ZERAFIN_NEEDLE
MASKS='*.PHP|*.TXT|*.JS|*.HTML|'
INCLUDES=(--include='*.php' --include='*.txt' --include='*.js' --include='*.html')
WORK="$(mktemp -d /tmp/zerafin-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

cmake --build "$ROOT/build" --target zerafin-task zerafin-gen-tree >/dev/null
[ -d "$TREE" ] || "$BIN/zerafin-gen-tree" --out "$TREE"

# Wall seconds of a command, its output thrown away.
seconds() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}
best() { printf '%s\n' "$@" | sort -n | head -1; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

grep -rlF "$NEEDLE" "$TREE" >/dev/null || true # warm the page cache

regex_part() {
    local literal=() baseline=() ours_a=() grep_a=() ours_b=() grep_b=()
    local a='charset=(gb2312|gbk)' b='ZERAFIN_(NEEDLE|OTHER)'
    for _ in $(seq "$ROUNDS"); do
        literal+=("$(seconds "$BIN/zerafin-task" --mode find --folder "$TREE" --encoding 0 --find "$NEEDLE" \
            --masks "$MASKS" --logs "$WORK/logs")")
        if [ -n "${BASELINE:-}" ]; then
            baseline+=("$(seconds "$BASELINE" --mode find --folder "$TREE" --encoding 0 --find "$NEEDLE" \
                --masks "$MASKS" --logs "$WORK/logs")")
        fi
        ours_a+=("$(seconds "$BIN/zerafin-task" --mode find --folder "$TREE" --encoding 0 --find "$a" --regex 1 \
            --match-case 1 --masks "$MASKS" --logs "$WORK/logs")")
        grep_a+=("$(seconds grep -rlP "$a" "${INCLUDES[@]}" "$TREE")")
        ours_b+=("$(seconds "$BIN/zerafin-task" --mode find --folder "$TREE" --encoding 0 --find "$b" --regex 1 \
            --masks "$MASKS" --logs "$WORK/logs")")
        grep_b+=("$(seconds grep -rliP "$b" "${INCLUDES[@]}" "$TREE")")
    done
    local lit; lit=$(median "${literal[@]}")
    if [ -n "${BASELINE:-}" ]; then
        local base; base=$(median "${baseline[@]}")
        printf 'literal find   baseline %6.2f s   zerafin %6.2f s   ratio %s\n' "$base" "$lit" "$(ratio "$lit" "$base")"
    fi
    local oa ga ob gb
    oa=$(median "${ours_a[@]}") ga=$(median "${grep_a[@]}") ob=$(median "${ours_b[@]}") gb=$(median "${grep_b[@]}")
    printf 'regex %-24s zerafin %6.2f s   / literal %s   grep -rlP  %6.2f s   ratio %s\n' \
        "$a" "$oa" "$(ratio "$oa" "$lit")" "$ga" "$(ratio "$oa" "$ga")"
    printf 'regex %-24s zerafin %6.2f s   / literal %s   grep -rliP %6.2f s   ratio %s\n' \
        "$b" "$ob" "$(ratio "$ob" "$lit")" "$gb" "$(ratio "$ob" "$gb")"
    printf '(medians of %s rounds, literal find %.2f s)\n' "$ROUNDS" "$lit"
}
if [ "$PART" = regex ]; then
    regex_part
    exit 0
fi

find_grep=() find_ours=()
for _ in $(seq "$ROUNDS"); do
    find_grep+=("$(seconds grep -rliF "$NEEDLE" "${INCLUDES[@]}" "$TREE")")
    find_ours+=("$(seconds "$BIN/zerafin-task" --mode find --folder "$TREE" --encoding 0 --find "$NEEDLE" \
        --masks "$MASKS" --logs "$WORK/logs")")
done

sed_replace() {
    grep -rlZF "$NEEDLE" "${INCLUDES[@]}" "$1" | xargs -0 sed -i "s/$NEEDLE/OTHER_TEXT/g"
}
replace_sed=() replace_ours=() undo_ours=()
for _ in $(seq "$ROUNDS"); do
    rm -rf "$WORK/a" "$WORK/b"
    cp -a "$TREE" "$WORK/a"
    cp -a "$TREE" "$WORK/b"
    sync
    grep -rlF "$NEEDLE" "$WORK/a" "$WORK/b" >/dev/null || true
    replace_sed+=("$(seconds sed_replace "$WORK/a")")
    sync
    start=$(date +%s%N)
    folder=$("$BIN/zerafin-task" --mode replace --folder "$WORK/b" --encoding 0 \
        --find "$NEEDLE" --replace OTHER_TEXT --match-case 1 --masks "$MASKS" --logs "$WORK/logs" | tail -1)
    end=$(date +%s%N)
    replace_ours+=("$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')")
    sync
    undo_ours+=("$(seconds "$BIN/zerafin-task" --undo "$folder")")
done

# Peak memory (kB) of a find task and of a replace task; /usr/bin/time is
# Debian's package "time".
peak_find=$( { /usr/bin/time -f '%M' "$BIN/zerafin-task" --mode find --folder "$TREE" --encoding 0 \
    --find "$NEEDLE" --masks "$MASKS" --logs "$WORK/logs" >/dev/null; } 2>&1 | tail -1)
rm -rf "$WORK/b" && cp -a "$TREE" "$WORK/b" && sync
peak_replace=$( { /usr/bin/time -f '%M' "$BIN/zerafin-task" --mode replace --folder "$WORK/b" --encoding 0 \
    --find "$NEEDLE" --replace OTHER_TEXT --masks "$MASKS" --logs "$WORK/logs" >/dev/null; } 2>&1 | tail -1)
largest=$(find "$TREE" -type f -printf '%s\n' | sort -n | tail -1)

fg=$(best "${find_grep[@]}") fo=$(best "${find_ours[@]}")
rs=$(best "${replace_sed[@]}") ro=$(best "${replace_ours[@]}") uo=$(best "${undo_ours[@]}")
printf 'find     grep -rliF %6.2f s   zerafin %6.2f s   ratio %s\n' "$fg" "$fo" "$(ratio "$fo" "$fg")"
printf 'replace  grep|sed   %6.2f s   zerafin %6.2f s   ratio %s\n' "$rs" "$ro" "$(ratio "$ro" "$rs")"
printf 'undo     replace    %6.2f s   undo    %6.2f s   ratio %s\n' "$ro" "$uo" "$(ratio "$uo" "$ro")"
printf 'peak memory: find %d MB, replace %d MB (allowed: 64 MB + 3 x largest file of %d MB = %d MB)\n' \
    $((peak_find / 1024)) $((peak_replace / 1024)) $((largest >> 20)) $((64 + 3 * (largest >> 20)))
regex_part
