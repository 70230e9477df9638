#!/usr/bin/env bash
# Speed of a conversion of the GBK files of the benchmark tree to UTF-8
# against a shell loop of iconv into a temporary file and mv over the file,
# each on a fresh copy of the tree made before its timing, after sync;
# medians of ROUNDS rounds, each side first in every other round.
#
#   bench/bench_convert.sh [ROUNDS]
#
# zerafin-task converts with every check (strict decoding, strict encoding,
# the new bytes read back), its journal and durable writes: it walks the whole
# tree and reads every masked file to find the GBK ones. The loop is given
# the list of those files (made beforehand by a dry run, outside the timing)
# and checks nothing. Then the undo of the conversion against the conversion.
set -euo pipefail

. "$(dirname "$0")/bench_common.sh"
ROUNDS="${1:-3}"
WORK="$(mktemp -d /tmp/zerafin-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

cmake --build "$ROOT/build" --target zerafin-task zerafin-gen-tree >/dev/null
[ -d "$TREE" ] || "$BIN/zerafin-gen-tree" --out "$TREE" >/dev/null
command -v iconv >/dev/null || { echo "iconv (Debian package libc-bin) is needed" >&2; exit 1; }

convert() {
    "$TASK" --mode convert --to utf8 --from gbk --folder "$1" --masks "$MASKS" --logs "$WORK/logs" "${@:2}"
}

# The GBK files that the conversion rewrites, below the tree, one a line.
FOLDER=$(convert "$TREE" --dry-run | tail -1)
cat "$FOLDER"/0*.txt | awk -F'|' -v tree="$TREE/" '$2 == "成功" { print substr($4, length(tree) + 1) }' \
    >"$WORK/gbk-files"
rm -rf "$WORK/logs"
COUNT=$(wc -l <"$WORK/gbk-files")

iconv_loop() {
    while IFS= read -r f; do
        iconv -f GBK -t UTF-8 "$1/$f" >"$1/$f.tmp" && mv "$1/$f.tmp" "$1/$f"
    done <"$WORK/gbk-files"
}

# Wall seconds of the conversion of the tree `$1`; its task log folder goes
# to $WORK/tasklog.
ours() {
    local start end
    start=$(date +%s%N)
    convert "$1" | tail -1 >"$WORK/tasklog"
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

fresh() {
    rm -rf "$1"
    cp -a "$TREE" "$1"
    sync
    grep -rlF "$NEEDLE" "$1" >/dev/null || true # its files in the page cache, as the other side's
}

printf '%s, %s cores, load %s; medians of %s rounds; %s GBK files of %s\n' "$(date -u +%F)" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$ROUNDS" "$COUNT" "$TREE"
loops=() convs=() undos=()
for round in $(seq "$ROUNDS"); do
    for side in $([ $((round % 2)) -eq 1 ] && echo "ours loop" || echo "loop ours"); do
        if [ "$side" = loop ]; then
            fresh "$WORK/a"
            loops+=("$(seconds iconv_loop "$WORK/a")")
        else
            fresh "$WORK/b"
            rm -rf "$WORK/logs"
            convs+=("$(ours "$WORK/b")")
            sync
            undos+=("$(seconds "$TASK" --undo "$(cat "$WORK/tasklog")")")
        fi
    done
    printf 'round %d: zerafin %s s (undo %s s), iconv loop %s s, load %s\n' "$round" "${convs[-1]}" "${undos[-1]}" \
        "${loops[-1]}" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
c=$(median "${convs[@]}") l=$(median "${loops[@]}") u=$(median "${undos[@]}")
printf 'convert      zerafin %6.2f s   iconv loop %6.2f s   ratio %s   [target 1.00]\n' "$c" "$l" "$(ratio "$c" "$l")"
printf 'undo         zerafin %6.2f s   its conversion %6.2f s   ratio %s\n' "$u" "$c" "$(ratio "$u" "$c")"
printf 'load at the end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
