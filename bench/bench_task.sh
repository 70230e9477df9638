#!/usr/bin/env bash
# Speed of whole tasks against the command-line peers, side by side in each
# round, medians of ROUNDS rounds, as ratios.
#
#   bench/bench_task.sh [ROUNDS] [PART...]
#   BASELINE=OLD/zerafin-task bench/bench_task.sh ROUNDS find regex replace
#
# PART is any of: find floor replace regex cold scale (find floor replace
# regex by default; cold drops the page cache and needs root; scale makes a
# tree of 1,000,000 files, about 4 GB on disk, once). The trees are
# generated once by zerafin-gen-tree when missing:
#   /tmp/zerafin-tree-100k    100,000 files, about 1 GB (the default make-up);
#   /tmp/zerafin-tree-code    100,000 files, 1 GB, of a code tree: 64% of the
#                             files masked (640 MB), 70% of the text files
#                             ASCII only, 1.6% over 64 KB, 35 over 1 MB;
#   /tmp/zerafin-tree-mixed   100,000 files of a third make-up (--mixed 1):
#                             10% binary-like files under text names, 4% GBK,
#                             1% UTF-16, 40 files of 1 to 5 MB;
#   /tmp/zerafin-scale-1000000  1,000,000 files of at most 16 KB (scale).
# Every figure is a median of ROUNDS rounds, the commands of a round run one
# after the other. Wall seconds move with what else the machine does; CPU
# seconds (user + system, all threads) much less, so ratios of both are
# printed. The parts:
#   find:    on the three trees, warm cache: zerafin-task (match case off,
#            one reader thread per core and one reader thread; with
#            BASELINE also that runner) and zerafin-cli find --mask ... (its
#            defaults; the paths it prints thrown away like the peers')
#            against rg -l -uuu -i -F -j2 with
#            --iglob for the four masks, and grep -rliF with --include;
#   floor:   on the three trees, zerafin-task against zerafin-floor (a walk,
#            the same batched reads and a caseless scan, nothing else): the
#            ratio of CPU seconds is what the find costs beyond the least;
#   replace: zerafin-task (match case on, with its journal and durable
#            writes) against grep -rlZF | xargs -0 sed -i, each on a fresh
#            copy of the tree after sync; then zerafin-task --undo of that
#            replace against the replace; the size of the task log folder
#            after both; with BASELINE also that runner's replace and undo,
#            on a copy of their own; and peak memory;
#   regex:   the literal find (with BASELINE also that runner's);
#            charset=(gb2312|gbk) with match case against grep -rlP;
#            ZERAFIN_(NEEDLE|OTHER) without (found in 10% of the files)
#            against grep -rliP and against the literal find of its prefix
#            ZERAFIN_; all with the same --include masks, and with BASELINE
#            also that runner's;
#   cold:    find after dropping the page cache, against rg;
#   scale:   the find over 1,000,000 files: microseconds a file and peak
#            memory, then the same task from the result window against
#            headless (bench_result_window, best of ROUNDS).
set -euo pipefail

. "$(dirname "$0")/bench_common.sh"
CLI="$ROOT/build/src/zerafin-cli"
ROUNDS="${1:-5}"
shift || true
PARTS="${*:-find floor replace regex}"
CODE=/tmp/zerafin-tree-code
MIXED=/tmp/zerafin-tree-mixed
SCALE=/tmp/zerafin-scale-1000000
INCLUDES=(--include='*.php' --include='*.txt' --include='*.js' --include='*.html')
IGLOBS=(--iglob '*.php' --iglob '*.txt' --iglob '*.js' --iglob '*.html')
WORK="$(mktemp -d /tmp/zerafin-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

cmake --build "$ROOT/build" --target zerafin-task zerafin-cli zerafin-gen-tree zerafin-floor >/dev/null
[ -d "$TREE" ] || "$BIN/zerafin-gen-tree" --out "$TREE" >/dev/null
[ -d "$CODE" ] || "$BIN/zerafin-gen-tree" --out "$CODE" --masked 64 --median 3 --spread 1.8 --over-64k 16 \
    --ascii 70 --seed 3 >/dev/null
[ -d "$MIXED" ] || "$BIN/zerafin-gen-tree" --out "$MIXED" --mixed 1 --seed 2 >/dev/null
command -v rg >/dev/null || { echo "ripgrep (Debian package ripgrep) is needed" >&2; exit 1; }

zfind() { "$TASK" --mode find --folder "$1" --encoding 0 --find "$NEEDLE" --masks "$MASKS" --logs "$WORK/logs" "${@:2}"; }

# Runs the commands (functions or programs taking no arguments) of a round
# ROUNDS times, warm, and leaves the medians in WALLS[name] and CPUS[name].
declare -A WALLS CPUS
side_by_side() {
    local name wall cpu
    declare -A walls cpus
    for name in "$@"; do "$name" >/dev/null 2>&1 || true; done # warms the page cache
    for _ in $(seq "$ROUNDS"); do
        for name in "$@"; do
            read -r wall cpu < <(timed "$name")
            walls[$name]+="$wall " cpus[$name]+="$cpu "
        done
    done
    for name in "$@"; do
        # shellcheck disable=SC2086
        WALLS[$name]=$(median ${walls[$name]}) CPUS[$name]=$(median ${cpus[$name]})
    done
}

find_part() {
    local tree=$1 name=$2
    ours() { zfind "$tree"; }
    one() { zfind "$tree" --readers 1; }
    cli() { "$CLI" find --mask "$MASKS" --logs "$WORK/logs" "$NEEDLE" "$tree"; }
    base() { "$BASELINE" --mode find --folder "$tree" --encoding 0 --find "$NEEDLE" --masks "$MASKS" --logs "$WORK/logs"; }
    rgs() { rg -l -uuu -i -F -j2 "$NEEDLE" "${IGLOBS[@]}" "$tree"; }
    greps() { grep -rliF "$NEEDLE" "${INCLUDES[@]}" "$tree"; }
    if [ -n "${BASELINE:-}" ]; then side_by_side ours one cli base rgs greps; else side_by_side ours one cli rgs greps; fi
    local o=${WALLS[ours]} t=${WALLS[one]} r=${WALLS[rgs]} g=${WALLS[greps]}
    printf 'find %-6s wall  zerafin %5.2f s (1 reader %5.2f s)   rg -j2 %5.2f s   grep %5.2f s   ' "$name" "$o" "$t" "$r" "$g"
    printf 'ratio to rg %s (1 reader %s), to grep %s (1 reader %s)   [targets 0.50, 0.25]\n' \
        "$(ratio "$o" "$r")" "$(ratio "$t" "$r")" "$(ratio "$o" "$g")" "$(ratio "$t" "$g")"
    o=${CPUS[ours]} t=${CPUS[one]} r=${CPUS[rgs]} g=${CPUS[greps]}
    printf 'find %-6s CPU   zerafin %5.2f s (1 reader %5.2f s)   rg -j2 %5.2f s   grep %5.2f s   ' "$name" "$o" "$t" "$r" "$g"
    printf 'ratio to rg %s (1 reader %s), to grep %s (1 reader %s)\n' \
        "$(ratio "$o" "$r")" "$(ratio "$t" "$r")" "$(ratio "$o" "$g")" "$(ratio "$t" "$g")"
    printf 'find %-6s zerafin-cli wall %5.2f s CPU %5.2f s   ratio to rg wall %s CPU %s\n' "$name" \
        "${WALLS[cli]}" "${CPUS[cli]}" "$(ratio "${WALLS[cli]}" "${WALLS[rgs]}")" "$(ratio "${CPUS[cli]}" "${CPUS[rgs]}")"
    if [ -n "${BASELINE:-}" ]; then
        printf 'find %-6s baseline wall %5.2f s CPU %5.2f s   zerafin wall ratio %s, CPU ratio %s\n' "$name" \
            "${WALLS[base]}" "${CPUS[base]}" "$(ratio "${WALLS[ours]}" "${WALLS[base]}")" \
            "$(ratio "${CPUS[ours]}" "${CPUS[base]}")"
    fi
}

floor_part() {
    local tree=$1 name=$2
    ours() { zfind "$tree"; }
    floor() { "$BIN/zerafin-floor" --folder "$tree" --find "$NEEDLE" --masks "$MASKS"; }
    side_by_side ours floor
    printf 'floor %-6s zerafin CPU %5.2f s (wall %5.2f s)   floor CPU %5.2f s (wall %5.2f s)   CPU ratio %s   [target 1.15]\n' \
        "$name" "${CPUS[ours]}" "${WALLS[ours]}" "${CPUS[floor]}" "${WALLS[floor]}" "$(ratio "${CPUS[ours]}" "${CPUS[floor]}")"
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
    printf 'replace      zerafin %5.2f s   grep|sed %5.2f s   ratio %s   [target 0.60]\n' "$o" "$s" "$(ratio "$o" "$s")"
    printf 'undo         zerafin %5.2f s   its replace %5.2f s   ratio %s   [target 0.80]\n' "$u" "$o" "$(ratio "$u" "$o")"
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
    printf 'peak memory  find %d MB [target 64 MB], replace %d MB [target 64 MB + 2 x largest file of %d MB = %d MB]\n' \
        $((find_kb / 1024)) $((replace_kb / 1024)) $((largest >> 20)) $((64 + 2 * (largest >> 20)))
}

regex_part() {
    local a='charset=(gb2312|gbk)' b='ZERAFIN_(NEEDLE|OTHER)'
    zregex() { "$1" --mode find --folder "$TREE" --encoding 0 --regex 1 --masks "$MASKS" --logs "$WORK/logs" "${@:2}"; }
    literal() { zfind "$TREE"; }
    prefix() { "$TASK" --mode find --folder "$TREE" --encoding 0 --find ZERAFIN_ --masks "$MASKS" --logs "$WORK/logs"; }
    ours_a() { zregex "$TASK" --find "$a" --match-case 1; }
    grep_a() { grep -rlP "$a" "${INCLUDES[@]}" "$TREE"; }
    ours_b() { zregex "$TASK" --find "$b"; }
    grep_b() { grep -rliP "$b" "${INCLUDES[@]}" "$TREE"; }
    base() { "$BASELINE" --mode find --folder "$TREE" --encoding 0 --find "$NEEDLE" --masks "$MASKS" --logs "$WORK/logs"; }
    base_a() { zregex "$BASELINE" --find "$a" --match-case 1; }
    base_b() { zregex "$BASELINE" --find "$b"; }
    if [ -n "${BASELINE:-}" ]; then
        side_by_side literal prefix ours_a grep_a ours_b grep_b base base_a base_b
        printf 'literal find   baseline %5.2f s   zerafin %5.2f s   ratio %s\n' "${WALLS[base]}" "${WALLS[literal]}" \
            "$(ratio "${WALLS[literal]}" "${WALLS[base]}")"
    else
        side_by_side literal prefix ours_a grep_a ours_b grep_b
    fi
    local lit=${WALLS[literal]} pre=${WALLS[prefix]} oa=${WALLS[ours_a]} ga=${WALLS[grep_a]} ob=${WALLS[ours_b]} gb=${WALLS[grep_b]}
    printf 'regex %-24s zerafin %5.2f s   / literal find %s   grep -rlP  %5.2f s   ratio %s\n' \
        "$a" "$oa" "$(ratio "$oa" "$lit")" "$ga" "$(ratio "$oa" "$ga")"
    printf 'regex %-24s zerafin %5.2f s   / literal find %s   grep -rliP %5.2f s   ratio %s\n' \
        "$b" "$ob" "$(ratio "$ob" "$lit")" "$gb" "$(ratio "$ob" "$gb")"
    printf 'regex %-24s / literal find of its prefix ZERAFIN_ (%5.2f s): wall %s, CPU %s   [target 1.00]\n' \
        "$b" "$pre" "$(ratio "$ob" "$pre")" "$(ratio "${CPUS[ours_b]}" "${CPUS[prefix]}")"
    if [ -n "${BASELINE:-}" ]; then
        printf 'regex %-24s baseline %5.2f s   zerafin %5.2f s   ratio %s\n' "$a" "${WALLS[base_a]}" "$oa" \
            "$(ratio "$oa" "${WALLS[base_a]}")"
        printf 'regex %-24s baseline %5.2f s   zerafin %5.2f s   ratio %s\n' "$b" "${WALLS[base_b]}" "$ob" \
            "$(ratio "$ob" "${WALLS[base_b]}")"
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
    printf 'find cold    zerafin %5.2f s   rg -j2 %5.2f s   ratio %s   [target 0.55]\n' "$o" "$r" "$(ratio "$o" "$r")"
}

scale_part() {
    [ -d "$SCALE" ] || "$BIN/zerafin-gen-tree" --out "$SCALE" --files 1000000 --max-kb 16 --seed 7 >/dev/null
    cmake --build "$ROOT/build" --target bench_result_window >/dev/null
    ours() { zfind "$SCALE"; }
    side_by_side ours
    local kb
    kb=$( { /usr/bin/time -f '%M' "$TASK" --mode find --folder "$SCALE" --encoding 0 --find "$NEEDLE" \
        --masks "$MASKS" --logs "$WORK/logs" >/dev/null; } 2>&1 | tail -1)
    printf 'scale 1,000,000 files: %5.2f s (%.2f us a file [target 3], CPU %5.2f s), peak memory %d MB [target 32]\n' "${WALLS[ours]}" \
        "$(awk -v t="${WALLS[ours]}" 'BEGIN { print t * 1e6 / 1000000 }')" "${CPUS[ours]}" $((kb / 1024))
    local window
    window=$(QT_QPA_PLATFORM=offscreen "$BIN/bench_result_window" "$SCALE" "$ROUNDS" 2>/dev/null)
    printf 'scale 1,000,000 files, %s   [target 1.05]\n' "${window%%$'\n'*}"
}

printf '%s, %s cores, load %s; medians of %s rounds\n' "$(date -u +%F)" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$ROUNDS"
for part in $PARTS; do
    case "$part" in
    find) find_part "$TREE" 100k && find_part "$CODE" code && find_part "$MIXED" mixed ;;
    floor) floor_part "$TREE" 100k && floor_part "$CODE" code && floor_part "$MIXED" mixed ;;
    replace) replace_part ;;
    regex) regex_part ;;
    cold) cold_part ;;
    scale) scale_part ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
    esac
done
printf 'load at the end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
