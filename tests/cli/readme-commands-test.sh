#!/usr/bin/env bash
# README test: every command in the README's shell blocks runs as written, in order, against simulated devices,
# or is listed below as skipped with its reason; a command added to the README is neither. Links from the README
# into the repository's files and their sections must lead somewhere.
# Usage: readme-commands-test.sh README QUENTARIS_CLI
set -uo pipefail

readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cli=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
repo=$(dirname "$readme")

# Commands no test can run here, by their exact text in the README (its comment left out).
declare -A skipped=(
  ["scripts/run.sh"]="builds the program and opens the window for a person to press Update (the window's update of the simulated device: gui and workflow tests)"
  ["scripts/test.sh"]="the whole test command, which runs this test"
  ["scripts/package.sh"]="installs build packages as root and builds the release package (the package test builds and checks the same package)"
  ["sudo apt install ./build/package/deb/quentaris-tq-update_1.0.0_amd64.deb"]="installs on this machine, as root"
  ["cmake -S . -B build/release -G Ninja -DQUENTARIS_FW32_HEX=/path/to/main.hex -DQUENTARIS_FW8_HEX=/path/to/aux.hex"]="needs the maker's firmware files; /path/to stands for their folder"
  ["sudo mkdir -p /etc/quentaris"]="changes this machine's /etc, as root"
  ["sudo cp /usr/share/doc/quentaris-tq-update/examples/station-example.conf /etc/quentaris/station-line1.conf"]="needs the installed package and root (the service test runs the unit's command with this example configuration)"
  ["sudoedit /etc/quentaris/station-line1.conf"]="an editor, for a person"
  ["sudo systemctl enable --now quentaris-station@line1"]="starts a system service, as root (the package test verifies the unit with systemd-analyze, the service test runs its ExecStart)"
  ["journalctl -u quentaris-station@line1 -f"]="follows a running service's journal until Ctrl-C"
)

work=$(mktemp -d "${TEST_TMPDIR:-${TMPDIR:-/tmp}}/readme-commands.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home" "$work/tmp" "$work/run"
chmod 700 "$work/run"
# Nothing reaches the real history, the real simulated devices or the user's temporary folders.
export HOME=$work/home XDG_STATE_HOME=$work/home/.local/state XDG_RUNTIME_DIR=$work/run TEMP=$work/tmp
export TMPDIR=$work/tmp LC_ALL=C.UTF-8 SHELL=/bin/bash
unset QUENTARIS_LINK
# The test hook that makes simulated devices restart at once; nothing but the waits changes.
export QUENTARIS_SIM_QUICK=1

# quentaris-cli on the PATH as the README calls it. A command that chooses no link meets three simulated
# devices instead of the real link: serial numbers 100001 to 100003, USB ports 1-1.1 to 1-1.3, kept from one
# command to the next as real devices would be.
cat >"$work/bin/quentaris-cli" <<EOF
#!/bin/sh
case " \$* " in
  *" --simulate"* | *" --link"*) exec "$cli" "\$@" ;;
esac
exec "$cli" --simulate=3 "\$@"
EOF
chmod 755 "$work/bin/quentaris-cli"
export PATH=$work/bin:$PATH

failures=0
passed=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() {
  echo "ok: $*"
  passed=$((passed + 1))
}

# The README's shell commands, one a line: blocks marked sh, bash, shell or console; comment lines and
# comments after a command left out, continued lines joined. A block without a language is refused, so
# that commands cannot hide in one.
commands=$work/commands
awk -v out="$commands" '
  /^```/ {
    if (!inblock) {
      inblock = 1; lang = substr($0, 4); gsub(/[ \t]/, "", lang)
      if (lang == "") { printf "line %d: a code block without a language (sh for commands, text otherwise)\n", NR; bad = 1 }
      shell = (lang == "sh" || lang == "bash" || lang == "shell" || lang == "console")
    } else { inblock = 0 }
    next
  }
  inblock && shell {
    line = $0
    sub(/^\$ /, "", line)
    if (pending != "") { line = pending " " line; pending = "" }
    if (line ~ /\\$/) { sub(/[ \t]*\\$/, "", line); pending = line; next }
    sub(/^[ \t]+/, "", line)
    if (line == "" || line ~ /^#/) next
    sub(/[ \t]+#.*$/, "", line)
    sub(/[ \t]+$/, "", line)
    print line > out
  }
  END { exit bad }
' "$readme" || fail "the README has code blocks without a language"
[ -s "$commands" ] || fail "no shell commands found in $readme"

# Runs one command on a pseudo-terminal, as a person at a terminal would type it: a question gets "y".
run_command() {
  local cmd=$1 log=$2
  printf 'y\n' | (cd "$work" && timeout 300 script -qefc "$cmd" /dev/null) >"$log" 2>&1
}

# A station runs until Ctrl-C: it gets one once its report has a row for every simulated device, and must
# then end as the README says, with exit code 0 when no device failed.
run_station() {
  local cmd=$1 log=$2 report devices
  report=$(sed -n 's/.* --report \([^ ]*\).*/\1/p' <<<"$cmd")
  devices=$(sed -n 's/.*--simulate=\([0-9]*\).*/\1/p' <<<"$cmd")
  if [ -z "$report" ] || [[ "$report" != *.csv ]] || [ -z "$devices" ]; then
    echo "the test ends a station when its CSV --report has a row per --simulate=N device; this one has neither" >"$log"
    return 99
  fi
  rm -f "$work/keys"
  mkfifo "$work/keys"
  (cd "$work" && timeout 300 script -qefc "$cmd" /dev/null) <"$work/keys" >"$log" 2>&1 &
  local pid=$!
  exec 3>"$work/keys"
  local rows=0 deadline=$((SECONDS + 240))
  while [ $SECONDS -lt $deadline ] && kill -0 "$pid" 2>/dev/null; do
    [ -f "$work/$report" ] && rows=$(($(wc -l <"$work/$report") - 1))
    [ "$rows" -ge "$devices" ] && break
    sleep 0.2
  done
  [ "$rows" -ge "$devices" ] || echo "(the report had $rows of $devices rows)" >>"$log"
  # Ctrl-C, unless the station ended by itself (a write into the closed pipe would end this test instead).
  (trap '' PIPE && printf '\003' >&3) 2>/dev/null
  exec 3>&-
  wait "$pid"
}

declare -A seen=()
index=0
while IFS= read -r cmd; do
  index=$((index + 1))
  if [ -n "${skipped[$cmd]+x}" ]; then
    seen[$cmd]=1
    echo "skipped: $cmd  -- ${skipped[$cmd]}"
    continue
  fi
  if [[ "$cmd" != quentaris-cli\ * ]]; then
    fail "not run and not listed as skipped in $0: $cmd"
    continue
  fi
  log=$work/command-$index.log
  if [[ " $cmd " == *" station "* ]]; then
    run_station "$cmd" "$log"
  else
    run_command "$cmd" "$log"
  fi
  rc=$?
  if [ "$rc" -eq 0 ]; then
    ok "$cmd"
  else
    fail "$cmd exited $rc:"$'\n'"$(tail -n 40 "$log")"
  fi
done <"$commands"

for cmd in "${!skipped[@]}"; do
  [ -n "${seen[$cmd]+x}" ] || fail "listed as skipped but not in the README any more: $cmd"
done

# GitHub's anchor of a heading: lower case, punctuation but hyphens and underscores dropped, spaces to hyphens.
anchors_of() {
  sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}
# Links into the repository: [text](path) and [text](path#anchor); web addresses are not followed.
while IFS= read -r target; do
  path=${target%%#*}
  anchor=
  [[ "$target" == *"#"* ]] && anchor=${target#*#}
  [ -n "$path" ] || path=$(basename "$readme")
  if [ ! -e "$repo/$path" ]; then
    fail "README links to $path, which does not exist"
  elif [ -n "$anchor" ] && ! anchors_of "$repo/$path" | grep -qxF -- "$anchor"; then
    fail "README links to $path#$anchor, which has no such section"
  else
    ok "link $target"
  fi
done < <(grep -o '\](\([^)]*\))' "$readme" | sed 's/^](\(.*\))$/\1/' | grep -v '^[a-z]*://')

echo "readme: $passed passed, $failures failed, ${#seen[@]} skipped"
[ "$failures" -eq 0 ]
