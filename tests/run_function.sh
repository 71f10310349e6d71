#!/bin/sh
# Runs one test function of a test program in a home of its own, made for
# this run and removed after it, so no test function sees another's files:
#   run_function.sh PROGRAM FUNCTION
# Widgets go to the offscreen platform; with DV_TEST_DISPLAY=none the program
# gets no display at all (no platform, DISPLAY or WAYLAND_DISPLAY).
set -u
if [ "${DV_TEST_DISPLAY:-offscreen}" = none ]; then
    unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
else
    export QT_QPA_PLATFORM=offscreen
fi
base="${DV_TEST_HOMES:-${TMPDIR:-/tmp}}"
mkdir -p "$base"
home="$(mktemp -d "$base/$(basename "$1").$2.XXXXXX")" || exit 1
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/run" "$home/tmp"
chmod 700 "$home/run"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" \
    LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    "$1" "$2"
rc=$?
rm -rf "$home"
exit $rc
