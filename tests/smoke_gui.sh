#!/usr/bin/env bash
# Starts the real program on a virtual X display with a window manager, waits
# for its main window by title, closes it as its close box would, and checks
# the files that closing writes beside the executable.
#
#   tests/smoke_gui.sh PATH-TO-ZERAFIN VERSION
#
# On a display already (tests/package_deb.sh uses this part):
#   tests/smoke_gui.sh --on-display PROGRAM VERSION OUTPUT-FILE
#
# VERSION is the one given to CMake's project(), which the title shows.
set -euo pipefail
[ -n "${SMOKE_TRACE:-}" ] && set -x

if [ "${1:-}" = --on-display ]; then
    program="$2"
    version="$3"
    output="$4"

    # The window manager first, as on a desktop.
    openbox >/dev/null 2>&1 &
    for _ in $(seq 200); do
        wmctrl -m >/dev/null 2>&1 && break
        sleep 0.05
    done
    "$program" >"$output" 2>&1 &
    app=$!
    title="Zerafin (Linux) v$version - "
    # A first start on a fresh machine may build the font cache first.
    for _ in $(seq 1200); do
        wmctrl -l 2>/dev/null | grep -qF "$title" && break
        sleep 0.1
    done
    if ! wmctrl -l | grep -qF "$title"; then
        echo "the main window did not appear"; cat "$output"; kill "$app"; exit 1
    fi
    wmctrl -c "$title"
    for _ in $(seq 100); do
        kill -0 "$app" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$app" 2>/dev/null; then
        echo "the program did not end when its main window was closed"; kill "$app"; exit 1
    fi
    wait "$app"
    exit 0
fi

binary="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The program keeps its files beside its executable: run a copy of it.
cp "$binary" "$work/zerafin"
xvfb-run -a -s '-screen 0 1280x1024x24' "$0" --on-display "$work/zerafin" "$version" "$work/output.txt"

for file in config.ini find.ini replace.ini; do
    if [ ! -f "$work/$file" ]; then
        echo "$file was not written beside the executable"; exit 1
    fi
done
grep -q '^\[QuorinReplace\]$' "$work/config.ini"
echo "smoke test passed"
