#!/usr/bin/env bash
# Tries the journal forwarding the guide describes, for real: a station's records go from its journald through
# systemd-journal-upload over HTTP to systemd-journal-remote, and, the other way a site may take, as a
# `journalctl -o export` stream into systemd-journal-remote; on the collector's side they are selected by their
# MESSAGE_IDs. Runs a journald of its own in a private mount namespace (root), as scripts/journal-test.sh.
# Usage: scripts/journal-forward.sh [BUILD_DIR]   (needs systemd-journal-remote: scripts/install-deps.sh)
set -euo pipefail
build=$(cd "${1:-build/ci}" && pwd)
export QUENTARIS_CLI=$build/cli/quentaris-cli
work=$(mktemp -d /tmp/quentaris-forward-XXXXXX)
export WORK=$work
trap 'rm -rf "$work"' EXIT

unshare -m --propagation private bash -c '
  set -euo pipefail
  mkdir -p /run/systemd /run/log
  mount -t tmpfs tmpfs /run/systemd
  mount -t tmpfs tmpfs /run/log
  if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal; fi
  mkdir -p /run/systemd/journal
  /usr/lib/systemd/systemd-journald >/dev/null 2>&1 &
  pids=$!
  trap "kill \$pids 2>/dev/null" EXIT
  for _ in $(seq 1 50); do [ -S /run/systemd/journal/socket ] && break; sleep 0.1; done

  # The station: one device updated, one failing in its auxiliary controller.
  printf "0 plug 1 restart=0.15\n0 plug 2 restart=0.15 fault=aux-verify\n8 stop\n" >"$WORK/schedule"
  QUENTARIS_SIM_QUICK=1 XDG_STATE_HOME=$WORK TEMP=$WORK "$QUENTARIS_CLI" --simulate station \
    --schedule "$WORK/schedule" --jobs 2 >"$WORK/station.out" 2>&1 || echo "station exit code $?"
  ok_id=7bb4b5d431504064ba92f966c32af046
  fail_id=d3666efe804c4180a00c6e8e0d41c97b
  stop_id=8256022d10e64734be0b18d88e5990c9
  echo "station journal: $(journalctl -q SYSLOG_IDENTIFIER=quentaris-cli | wc -l) records of quentaris-cli"

  # 1. Over HTTP: journal-remote listens, journal-upload sends what the journal holds and ends.
  port=$(python3 -c "import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])")
  mkdir -p "$WORK/remote"
  /lib/systemd/systemd-journal-remote --listen-http=127.0.0.1:$port --output="$WORK/remote/" \
    >"$WORK/remote.log" 2>&1 &
  pids="$pids $!"
  sleep 1
  /lib/systemd/systemd-journal-upload --url=http://127.0.0.1:$port --follow=no \
    --save-state="$WORK/upload.state" >"$WORK/upload.log" 2>&1 || { cat "$WORK/upload.log"; exit 1; }
  sleep 1
  echo "collector (HTTP): $(ls "$WORK/remote")"
  http_ok=$(journalctl -q --directory="$WORK/remote" MESSAGE_ID=$ok_id -o cat | wc -l)
  http_fail=$(journalctl -q --directory="$WORK/remote" MESSAGE_ID=$fail_id -o cat | wc -l)
  echo "collector (HTTP): $http_ok success, $http_fail failure records"
  journalctl -q --directory="$WORK/remote" MESSAGE_ID=$ok_id + MESSAGE_ID=$fail_id + MESSAGE_ID=$stop_id \
    -o verbose --output-fields=MESSAGE,QUENTARIS_OUTCOME,QUENTARIS_USB_SERIAL,QUENTARIS_FAILED_STEP,_HOSTNAME

  # 2. An export stream into journal-remote, as from a machine without a network link to the collector.
  journalctl -o export MESSAGE_ID=$ok_id + MESSAGE_ID=$fail_id + MESSAGE_ID=$stop_id >"$WORK/station.export"
  /lib/systemd/systemd-journal-remote --output="$WORK/from-export.journal" "$WORK/station.export" \
    >"$WORK/remote-export.log" 2>&1
  export_ok=$(journalctl -q --file="$WORK/from-export.journal" MESSAGE_ID=$ok_id -o cat | wc -l)
  export_fail=$(journalctl -q --file="$WORK/from-export.journal" MESSAGE_ID=$fail_id -o cat | wc -l)
  echo "collector (export): $export_ok success, $export_fail failure records"
  [ "$http_ok" = 1 ] && [ "$http_fail" = 1 ] && [ "$export_ok" = 1 ] && [ "$export_fail" = 1 ]
'
echo "journal forwarding: ok"
