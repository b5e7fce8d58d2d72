#!/usr/bin/env bash
# Runs the start-up benchmark of one build on a private X server: the window program against the bare window.
set -euo pipefail

usage() {
  echo "usage: bench/startup/run.sh BUILD_DIR [--session-bus] [--runs N] [other options of quentaris_startup_bench]" >&2
  echo "BUILD_DIR is configured with -DQUENTARIS_BENCH=ON and has the targets quentaris," >&2
  echo "quentaris_bare_window and quentaris_startup_bench built; this script builds nothing." >&2
  echo "--session-bus gives both windows a D-Bus session bus of their own (dbus-run-session), as a desktop has." >&2
  exit 2
}
if [ $# -lt 1 ] || [ ! -d "$1" ]; then usage; fi
build=$(cd "$1" && pwd)
shift
session=()
if [ "${1:-}" = "--session-bus" ]; then
  shift
  if ! command -v dbus-run-session >/dev/null; then
    echo "run.sh: --session-bus needs dbus-run-session (Debian package dbus-daemon)" >&2
    exit 2
  fi
  session=(dbus-run-session --)
fi
bench=$build/bench/startup/quentaris_startup_bench
bare=$build/bench/startup/quentaris_bare_window
program=$build/app/quentaris
for f in "$bench" "$bare" "$program"; do
  if [ ! -x "$f" ]; then
    echo "run.sh: $f is missing; build quentaris, quentaris_bare_window and quentaris_startup_bench" >&2
    exit 2
  fi
done

# A private server: no window manager or compositor between a map and the screen, and no other client
# mapping windows. Both windows start under the same environment (locale, fonts, D-Bus). Without a session
# bus, Qt's accessibility bridge in each process has dbus-launch start one (where installed): the program
# waits for it before its window maps, the bare window only after, so the figures differ with and without.
# The yardstick shows one line of text unless BARE_ARGS says otherwise (BARE_ARGS= for a window with none).
bare_args=${BARE_ARGS---text}
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" \
  "${session[@]}" "$bench" "$@" -- "$bare" ${bare_args:+"$bare_args"} -- "$program" --simulate
