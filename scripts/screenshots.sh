#!/usr/bin/env bash
# Renders the main window under Xvfb in German, English and French, without and with a listed device.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/screenshots}
out=docs/screenshots
cmake -S . -B "$build" -G Ninja -DQUENTARIS_TESTS=OFF -DQUENTARIS_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quentaris_screenshot
mkdir -p "$out"
for lang in de en fr; do
  for state in none device; do
    xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" env QT_QPA_PLATFORM=xcb \
      "$build/app/quentaris_screenshot" "$lang" "$state" "$out/window-$lang-$state.png"
  done
done
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" env QT_QPA_PLATFORM=xcb \
  "$build/app/quentaris_screenshot" en other "$out/window-en-other.png"
ls -1 "$out"
