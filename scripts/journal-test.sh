#!/usr/bin/env bash
# Runs the journal tests against a journald of their own (a private mount namespace, root only), for machines
# and containers without a running journal. Usage: scripts/journal-test.sh BUILD_DIR
set -euo pipefail
build=${1:-build/ci}
exec unshare -m --propagation private bash -c '
  set -euo pipefail
  mkdir -p /run/systemd /run/log
  mount -t tmpfs tmpfs /run/systemd
  mount -t tmpfs tmpfs /run/log
  if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal; fi
  mkdir -p /run/systemd/journal
  /usr/lib/systemd/systemd-journald >/dev/null 2>&1 &
  journald=$!
  trap "kill $journald" EXIT
  for _ in $(seq 1 50); do [ -S /run/systemd/journal/socket ] && break; sleep 0.1; done
  "$0"/tests/cli/cli_parts_test --gtest_filter="JournalTest.*"
' "$build"
