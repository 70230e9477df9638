# What the benchmark scripts share: where things are, the tree and what the
# tasks look for in it, timing and medians.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/bench"
TASK="$ROOT/build/tools/zerafin-task"
TREE=/tmp/zerafin-tree-100k
NEEDLE=ZERAFIN_NEEDLE
MASKS='*.PHP|*.TXT|*.JS|*.HTML|'

# Wall seconds of a command, its output thrown away.
seconds() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
