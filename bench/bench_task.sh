#!/usr/bin/env bash
# Speed of whole tasks against the command-line peers, side by side in each
# round, medians of ROUNDS rounds, as ratios.
#
#   bench/bench_task.sh [ROUNDS] [PART...]
#   BASELINE=OLD/zerafin-task bench/bench_task.sh ROUNDS regex replace
#
# PART is any of: find replace regex cold (all but cold by default; cold
# drops the page cache and needs root). The trees are generated once by
# zerafin-gen-tree when missing:
#   /tmp/zerafin-tree-100k    100,000 files, about 1 GB (the default make-up);
#   /tmp/zerafin-tree-mixed   100,000 files of a second make-up (--mixed 1):
#                             10% binary-like files under text names, 4% GBK,
#                             1% UTF-16, 40 files of 1 to 5 MB.
# The parts:
#   find:    on both trees, warm cache: zerafin-task (match case off, one
#            reader thread per core and one reader thread) against
#            rg -l -uuu -i -F -j2 with --iglob for the four masks, and
#            grep -rliF with --include;
#   replace: zerafin-task (match case on, with its journal and durable
#            writes) against grep -rlZF | xargs -0 sed -i, each on a fresh
#            copy of the tree after sync; then zerafin-task --undo of that
#            replace against the replace; the size of the task log folder
#            after both; with BASELINE also that runner's replace and undo,
#            on a copy of their own; and peak memory;
#   regex:   the literal find (with BASELINE also that runner's);
#            charset=(gb2312|gbk) with match case against grep -rlP;
#            ZERAFIN_(NEEDLE|OTHER) without (found in 10% of the files)
#            against grep -rliP; both with the same --include masks, and
#            with BASELINE also that runner's;
#   cold:    find after dropping the page cache, against rg.
set -euo pipefail

. "$(dirname "$0")/bench_common.sh"
ROUNDS="${1:-5}"
shift || true
PARTS="${*:-find replace regex}"
MIXED=/tmp/zerafin-tree-mixed
INCLUDES=(--include='*.php' --include='*.txt' --include='*.js' --include='*.html')
IGLOBS=(--iglob '*.php' --iglob '*.txt' --iglob '*.js' --iglob '*.html')
WORK="$(mktemp -d /tmp/zerafin-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

cmake --build "$ROOT/build" --target zerafin-task zerafin-gen-tree >/dev/null
[ -d "$TREE" ] || "$BIN/zerafin-gen-tree" --out "$TREE" >/dev/null
[ -d "$MIXED" ] || "$BIN/zerafin-gen-tree" --out "$MIXED" --mixed 1 --seed 2 >/dev/null
command -v rg >/dev/null || { echo "ripgrep (Debian package ripgrep) is needed" >&2; exit 1; }

zfind() { "$TASK" --mode find --folder "$1" --encoding 0 --find "$NEEDLE" --masks "$MASKS" --logs "$WORK/logs" "${@:2}"; }

find_part() {
    local tree=$1 name=$2 ours=() one=() rgs=() greps=()
    zfind "$tree" >/dev/null # warms the page cache
    for _ in $(seq "$ROUNDS"); do
        ours+=("$(seconds zfind "$tree")")
        one+=("$(seconds zfind "$tree" --readers 1)")
        rgs+=("$(seconds rg -l -uuu -i -F -j2 "$NEEDLE" "${IGLOBS[@]}" "$tree")")
        greps+=("$(seconds grep -rliF "$NEEDLE" "${INCLUDES[@]}" "$tree")")
    done
    local o t r g
    o=$(median "${ours[@]}") t=$(median "${one[@]}") r=$(median "${rgs[@]}") g=$(median "${greps[@]}")
    printf 'find %-6s  zerafin %5.2f s (1 reader %5.2f s)   rg -j2 %5.2f s   grep %5.2f s   ' "$name" "$o" "$t" "$r" "$g"
    printf 'ratio to rg %s (1 reader %s), to grep %s (1 reader %s)\n' \
        "$(ratio "$o" "$r")" "$(ratio "$t" "$r")" "$(ratio "$o" "$g")" "$(ratio "$t" "$g")"
}

sed_replace() {
    grep -rlZF "$NEEDLE" "${INCLUDES[@]}" "$1" | xargs -0 sed -i "s/$NEEDLE/OTHER_TEXT/g"
}

# Wall seconds of a replace by the runner `$1` over the tree `$2` (its task
# log folder goes to $FOLDER), and the undo of it in $UNDO.
timed_replace() {
    local start end
    start=$(date +%s%N)
    FOLDER=$("$1" --mode replace --folder "$2" --encoding 0 --find "$NEEDLE" \
        --replace OTHER_TEXT --match-case 1 --masks "$MASKS" --logs "$WORK/logs" | tail -1)
    end=$(date +%s%N)
    REPLACE=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
    sync
    UNDO=$(seconds "$1" --undo "$FOLDER")
}

replace_part() {
    local seds=() ours=() undos=() bases=() baseUndos=() journals=()
    for _ in $(seq "$ROUNDS"); do
        rm -rf "$WORK/a" "$WORK/b" "$WORK/c" "$WORK/logs"
        cp -a "$TREE" "$WORK/a"
        cp -a "$TREE" "$WORK/b"
        [ -z "${BASELINE:-}" ] || cp -a "$TREE" "$WORK/c"
        sync
        grep -rlF "$NEEDLE" "$WORK/a" "$WORK/b" >/dev/null || true
        seds+=("$(seconds sed_replace "$WORK/a")")
        sync
        timed_replace "$TASK" "$WORK/b"
        ours+=("$REPLACE") undos+=("$UNDO")
        journals+=("$(du -sk "$FOLDER" | cut -f1)")
        if [ -n "${BASELINE:-}" ]; then
            sync
            timed_replace "$BASELINE" "$WORK/c"
            bases+=("$REPLACE") baseUndos+=("$UNDO")
        fi
    done
    local s o u
    s=$(median "${seds[@]}") o=$(median "${ours[@]}") u=$(median "${undos[@]}")
    printf 'replace      zerafin %5.2f s   grep|sed %5.2f s   ratio %s\n' "$o" "$s" "$(ratio "$o" "$s")"
    printf 'undo         zerafin %5.2f s   its replace %5.2f s   ratio %s\n' "$u" "$o" "$(ratio "$u" "$o")"
    printf 'task log folder after replace and undo: %d MB\n' $(( $(median "${journals[@]}") / 1024 ))
    if [ -n "${BASELINE:-}" ]; then
        local b bu
        b=$(median "${bases[@]}") bu=$(median "${baseUndos[@]}")
        printf 'replace      baseline %5.2f s   zerafin %5.2f s   ratio %s   (baseline to grep|sed %s)\n' \
            "$b" "$o" "$(ratio "$o" "$b")" "$(ratio "$b" "$s")"
        printf 'undo         baseline %5.2f s   zerafin %5.2f s   ratio %s\n' "$bu" "$u" "$(ratio "$u" "$bu")"
    fi

    # Peak memory (kB), with /usr/bin/time from Debian's package "time".
    local find_kb replace_kb largest
    find_kb=$( { /usr/bin/time -f '%M' "$TASK" --mode find --folder "$TREE" --encoding 0 \
        --find "$NEEDLE" --masks "$MASKS" --logs "$WORK/logs" >/dev/null; } 2>&1 | tail -1)
    rm -rf "$WORK/b" && cp -a "$TREE" "$WORK/b" && sync
    replace_kb=$( { /usr/bin/time -f '%M' "$TASK" --mode replace --folder "$WORK/b" --encoding 0 \
        --find "$NEEDLE" --replace OTHER_TEXT --masks "$MASKS" --logs "$WORK/logs" >/dev/null; } 2>&1 | tail -1)
    largest=$(find "$TREE" -type f -printf '%s\n' | sort -n | tail -1)
    printf 'peak memory  find %d MB, replace %d MB (bound: 64 MB + 2 x largest file of %d MB = %d MB)\n' \
        $((find_kb / 1024)) $((replace_kb / 1024)) $((largest >> 20)) $((64 + 2 * (largest >> 20)))
}

regex_part() {
    local literal=() baseline=() ours_a=() grep_a=() base_a=() ours_b=() grep_b=() base_b=()
    local a='charset=(gb2312|gbk)' b='ZERAFIN_(NEEDLE|OTHER)'
    for _ in $(seq "$ROUNDS"); do
        literal+=("$(seconds zfind "$TREE")")
        if [ -n "${BASELINE:-}" ]; then
            baseline+=("$(seconds "$BASELINE" --mode find --folder "$TREE" --encoding 0 --find "$NEEDLE" \
                --masks "$MASKS" --logs "$WORK/logs")")
            base_a+=("$(seconds "$BASELINE" --mode find --folder "$TREE" --encoding 0 --find "$a" --regex 1 \
                --match-case 1 --masks "$MASKS" --logs "$WORK/logs")")
            base_b+=("$(seconds "$BASELINE" --mode find --folder "$TREE" --encoding 0 --find "$b" --regex 1 \
                --masks "$MASKS" --logs "$WORK/logs")")
        fi
        ours_a+=("$(seconds "$TASK" --mode find --folder "$TREE" --encoding 0 --find "$a" --regex 1 \
            --match-case 1 --masks "$MASKS" --logs "$WORK/logs")")
        grep_a+=("$(seconds grep -rlP "$a" "${INCLUDES[@]}" "$TREE")")
        ours_b+=("$(seconds "$TASK" --mode find --folder "$TREE" --encoding 0 --find "$b" --regex 1 \
            --masks "$MASKS" --logs "$WORK/logs")")
        grep_b+=("$(seconds grep -rliP "$b" "${INCLUDES[@]}" "$TREE")")
    done
    local lit oa ga ob gb
    lit=$(median "${literal[@]}")
    if [ -n "${BASELINE:-}" ]; then
        local base; base=$(median "${baseline[@]}")
        printf 'literal find   baseline %5.2f s   zerafin %5.2f s   ratio %s\n' "$base" "$lit" "$(ratio "$lit" "$base")"
    fi
    oa=$(median "${ours_a[@]}") ga=$(median "${grep_a[@]}") ob=$(median "${ours_b[@]}") gb=$(median "${grep_b[@]}")
    printf 'regex %-24s zerafin %5.2f s   / literal find %s   grep -rlP  %5.2f s   ratio %s\n' \
        "$a" "$oa" "$(ratio "$oa" "$lit")" "$ga" "$(ratio "$oa" "$ga")"
    printf 'regex %-24s zerafin %5.2f s   / literal find %s   grep -rliP %5.2f s   ratio %s\n' \
        "$b" "$ob" "$(ratio "$ob" "$lit")" "$gb" "$(ratio "$ob" "$gb")"
    if [ -n "${BASELINE:-}" ]; then
        local ba bb; ba=$(median "${base_a[@]}") bb=$(median "${base_b[@]}")
        printf 'regex %-24s baseline %5.2f s   zerafin %5.2f s   ratio %s\n' "$a" "$ba" "$oa" "$(ratio "$oa" "$ba")"
        printf 'regex %-24s baseline %5.2f s   zerafin %5.2f s   ratio %s\n' "$b" "$bb" "$ob" "$(ratio "$ob" "$bb")"
    fi
}

cold_part() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "cold: needs root to drop the page cache; passed over"
        return
    fi
    local ours=() rgs=()
    for _ in $(seq "$ROUNDS"); do
        sync && echo 3 >/proc/sys/vm/drop_caches
        ours+=("$(seconds zfind "$TREE")")
        sync && echo 3 >/proc/sys/vm/drop_caches
        rgs+=("$(seconds rg -l -uuu -i -F -j2 "$NEEDLE" "${IGLOBS[@]}" "$TREE")")
    done
    local o r
    o=$(median "${ours[@]}") r=$(median "${rgs[@]}")
    printf 'find cold    zerafin %5.2f s   rg -j2 %5.2f s   ratio %s\n' "$o" "$r" "$(ratio "$o" "$r")"
}

printf '%s, %s cores, load %s; medians of %s rounds\n' "$(date -u +%F)" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$ROUNDS"
for part in $PARTS; do
    case "$part" in
    find) find_part "$TREE" 100k && find_part "$MIXED" mixed ;;
    replace) replace_part ;;
    regex) regex_part ;;
    cold) cold_part ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
    esac
done
