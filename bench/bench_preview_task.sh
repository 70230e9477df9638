#!/usr/bin/env bash
# The preview of a replace, the replace of its files, and folders left out
# by name, on the 100,000-file tree of bench_task.sh: medians of ROUNDS
# rounds, side by side in each round, as ratios.
#
#   bench/bench_preview_task.sh [ROUNDS] [PART...]
#
# PART is any of: preview apply exclude (all by default).
#   preview: a dry run of a replace (--dry-run) against a find of the same
#            text, match case off and on, and the peak memory of both;
#   apply:   the replace of every file a dry run offered (--apply, timed
#            alone) against a direct replace of a fresh copy of the tree,
#            each copy made and synced before;
#   exclude: the walk alone (bench_walk, in one process), a task whose mask
#            picks nothing and a find, over the whole tree with --exclude
#            naming top folders that hold half of its folders, against the
#            same over a tree that holds only the rest.
set -euo pipefail

. "$(dirname "$0")/bench_common.sh"
ROUNDS="${1:-5}"
shift || true
PARTS="${*:-preview apply exclude}"
WORK="$(mktemp -d /tmp/zerafin-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

cmake --build "$ROOT/build" --target zerafin-task zerafin-gen-tree bench_walk >/dev/null
[ -d "$TREE" ] || "$BIN/zerafin-gen-tree" --out "$TREE" >/dev/null
# A copy, so that a build meanwhile cannot take the program away.
cp "$TASK" "$WORK/zerafin-task"
TASK="$WORK/zerafin-task"

# Wall and CPU (user + system) seconds of a command, as "wall cpu"; on a
# machine that others keep busy the CPU seconds are the steadier figure.
timed() {
    /usr/bin/time -f '%e %U %S' -o "$WORK/time" "$@" >/dev/null 2>&1 || true
    awk '{ printf "%.3f %.3f", $1, $2 + $3 }' "$WORK/time"
}
# The medians of the wall and of the CPU seconds of "wall cpu" pairs, as
# "wall cpu".
medians() { printf '%s %s' "$(median $(printf '%s\n' "$@" | cut -d' ' -f1))" \
    "$(median $(printf '%s\n' "$@" | cut -d' ' -f2))"; }
# A task of the runner, as an array: /usr/bin/time runs no shell function.
TASKCMD=("$TASK" --encoding 0 --find "$NEEDLE" --logs "$WORK/logs")
task() { "${TASKCMD[@]}" "$@"; }
peak() { { /usr/bin/time -f '%M' "$@" >/dev/null; } 2>&1 | tail -1; }

preview_part() {
    local caseArgs finds previews f p
    task --mode find --folder "$TREE" --masks "$MASKS" >/dev/null # warms the page cache
    for caseArgs in "--match-case 0" "--match-case 1"; do
        finds=() previews=()
        # Each first in every other round: what runs second may find the
        # caches warmer, or the machine busier.
        for round in $(seq "$ROUNDS"); do
            for which in $((round % 2)) $((1 - round % 2)); do
                if [ "$which" = 0 ]; then
                    finds+=("$(timed "${TASKCMD[@]}" --mode find $caseArgs --folder "$TREE" --masks "$MASKS")")
                else
                    previews+=("$(timed "${TASKCMD[@]}" --mode replace --dry-run --replace OTHER_TEXT $caseArgs \
                        --folder "$TREE" --masks "$MASKS")")
                fi
            done
        done
        read -r fw fc <<<"$(medians "${finds[@]}")"
        read -r pw pc <<<"$(medians "${previews[@]}")"
        printf 'preview      %5.2f s (CPU %5.2f s)   find %5.2f s (CPU %5.2f s)   ratio %s (CPU %s)   (%s)\n' \
            "$pw" "$pc" "$fw" "$fc" "$(ratio "$pw" "$fw")" "$(ratio "$pc" "$fc")" "$caseArgs"
    done
    printf 'peak memory  preview %d MB, find %d MB\n' \
        $(($(peak "$TASK" --encoding 0 --find "$NEEDLE" --logs "$WORK/logs" --mode replace --dry-run \
            --replace OTHER_TEXT --folder "$TREE" --masks "$MASKS") / 1024)) \
        $(($(peak "$TASK" --encoding 0 --find "$NEEDLE" --logs "$WORK/logs" --mode find --folder "$TREE" \
            --masks "$MASKS") / 1024))
}

apply_part() {
    local applies=() directs=() dry
    for _ in $(seq "$ROUNDS"); do
        rm -rf "$WORK/a" "$WORK/b" "$WORK/logs"
        cp -a "$TREE" "$WORK/a"
        cp -a "$TREE" "$WORK/b"
        dry=$(task --mode replace --dry-run --replace OTHER_TEXT --match-case 1 --folder "$WORK/a" --masks "$MASKS" \
            | tail -1)
        sync
        applies+=("$(timed "$TASK" --apply "$dry" --logs "$WORK/logs")")
        sync
        directs+=("$(timed "${TASKCMD[@]}" --mode replace --replace OTHER_TEXT --match-case 1 --folder "$WORK/b" \
            --masks "$MASKS")")
    done
    if ! diff -r "$WORK/a" "$WORK/b" >/dev/null; then
        echo "apply: the two trees differ" >&2
        exit 1
    fi
    read -r aw ac <<<"$(medians "${applies[@]}")"
    read -r dw dc <<<"$(medians "${directs[@]}")"
    printf 'apply        %5.2f s (CPU %5.2f s)   direct replace %5.2f s (CPU %5.2f s)   ratio %s (CPU %s)\n' \
        "$aw" "$ac" "$dw" "$dc" "$(ratio "$aw" "$dw")" "$(ratio "$ac" "$dc")"
    echo "apply        the two trees are the same afterwards"
}

exclude_part() {
    # Top folders holding half of the folders, the biggest first, left out
    # by name; the tree and the rest as trees of their own, linked, so that
    # their folders are laid out alike.
    local names=() pattern="" folders all rest name
    all=$(find "$TREE" -type d | wc -l)
    mapfile -t names < <(for dir in "$TREE"/*/; do
        printf '%s\t%s\n' "$(find "$dir" -type d | wc -l)" "$(basename "$dir")"
    done | sort -rn | awk -F'\t' -v half=$((all / 2)) '$1 + sum <= half { sum += $1; print $2 }')
    rm -rf "$WORK/full" "$WORK/rest"
    cp -al "$TREE" "$WORK/full"
    cp -al "$TREE" "$WORK/rest"
    for name in "${names[@]}"; do
        pattern+="${pattern:+|}$name"
        rm -rf "${WORK:?}/rest/$name"
    done
    rest=$(find "$WORK/rest" -type d | wc -l)
    folders="$((all - rest)) of $all folders left out ($pattern)"
    local walks=() restWalks=() finds=() restFinds=()
    # Both trees' folders into the caches first.
    task --mode find --folder "$WORK/full" --masks "$MASKS" --exclude "$pattern" >/dev/null
    task --mode find --folder "$WORK/rest" --masks "$MASKS" >/dev/null
    for round in $(seq "$ROUNDS"); do
        for which in $((round % 2)) $((1 - round % 2)); do
            if [ "$which" = 0 ]; then
                walks+=("$(timed "${TASKCMD[@]}" --mode find --folder "$WORK/full" --masks '*.NONE|' --exclude "$pattern")")
                finds+=("$(timed "${TASKCMD[@]}" --mode find --folder "$WORK/full" --masks "$MASKS" --exclude "$pattern")")
            else
                restWalks+=("$(timed "${TASKCMD[@]}" --mode find --folder "$WORK/rest" --masks '*.NONE|')")
                restFinds+=("$(timed "${TASKCMD[@]}" --mode find --folder "$WORK/rest" --masks "$MASKS")")
            fi
        done
    done
    printf 'exclude      %s\n' "$folders"
    "$BIN/bench_walk" --tree "$WORK/full" --exclude "$pattern" --rest "$WORK/rest" --rounds "$((ROUNDS * 3))"
    local kind mine theirs
    for kind in task find; do
        if [ "$kind" = task ]; then
            mine=("${walks[@]}") theirs=("${restWalks[@]}")
        else
            mine=("${finds[@]}") theirs=("${restFinds[@]}")
        fi
        read -r ew ec <<<"$(medians "${mine[@]}")"
        read -r rw rc <<<"$(medians "${theirs[@]}")"
        printf '%-12s with --exclude %5.2f s (CPU %5.2f s)   the rest alone %5.2f s (CPU %5.2f s)   ratio %s (CPU %s)\n' \
            "$kind" "$ew" "$ec" "$rw" "$rc" "$(ratio "$ew" "$rw")" "$(ratio "$ec" "$rc")"
    done
}

printf '%s, %s cores, load %s; medians of %s rounds\n' "$(date -u +%F)" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$ROUNDS"
for part in $PARTS; do
    case "$part" in
    preview) preview_part ;;
    apply) apply_part ;;
    exclude) exclude_part ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
    esac
done
printf 'load at the end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
