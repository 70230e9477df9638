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
# Wall and CPU seconds (user + system, from the shell's `times` of what it
# waited for) of a command or function, its output thrown away: "WALL CPU".
# WORK names a scratch folder.
timed() {
    local start end
    start=$(date +%s%N)
    ( "$@" >/dev/null 2>&1 || true; times ) >"$WORK/times"
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'NR == 2 {
        split($1, u, /[ms]/); split($2, s, /[ms]/)
        printf "%.3f %.3f\n", ns / 1e9, u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$WORK/times"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
