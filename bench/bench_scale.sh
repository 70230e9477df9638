#!/usr/bin/env bash
# How the cost of a find task grows with the size of the tree: trees of
# 10,000, 100,000 and 1,000,000 small files (at most 16 KB each, generated
# once into /tmp/zerafin-scale-N by zerafin-gen-tree), warm cache. Reports
# the median wall time of ROUNDS runs, the time per file and the peak memory
# (maximum resident set) of the runner at each size, so that the time is seen
# to grow with the number of files and the memory to stay flat.
#
#   bench/bench_scale.sh [ROUNDS]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$ROOT/build/bench"
TASK="$ROOT/build/tools/zerafin-task"
ROUNDS="${1:-3}"
MASKS='*.PHP|*.TXT|*.JS|*.HTML|'
LOGS="$(mktemp -d /tmp/zerafin-scale-logs.XXXXXX)"
trap 'rm -rf "$LOGS"' EXIT

cmake --build "$ROOT/build" --target zerafin-task zerafin-gen-tree >/dev/null

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%10s %10s %10s %10s\n' files seconds "us/file" "peak MB"
for files in 10000 100000 1000000; do
    tree="/tmp/zerafin-scale-$files"
    [ -d "$tree" ] || "$BIN/zerafin-gen-tree" --out "$tree" --files "$files" --max-kb 16 --seed 7 >/dev/null
    run() {
        /usr/bin/time -f '%e %M' "$TASK" --mode find --folder "$tree" --encoding 0 \
            --find ZERAFIN_NEEDLE --masks "$MASKS" --logs "$LOGS" 2>&1 >/dev/null | tail -1
    }
    run >/dev/null # warms the page cache
    times=() peak=0
    for _ in $(seq "$ROUNDS"); do
        read -r seconds kb < <(run)
        times+=("$seconds")
        [ "$kb" -gt "$peak" ] && peak=$kb
    done
    t=$(median "${times[@]}")
    awk -v n="$files" -v t="$t" -v kb="$peak" 'BEGIN { printf "%10d %10.2f %10.2f %10d\n", n, t, t * 1e6 / n, kb / 1024 }'
done
