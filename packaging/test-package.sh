#!/usr/bin/env bash
# Package test: builds the .deb from a build tree, unpacks it into a scratch root and checks it there.
# Usage: test-package.sh BUILD_DIR PACKAGE VERSION FIRMWARE_VERSION APP_ID   (CTest passes them)
# Nothing is installed on the machine and nothing is written outside BUILD_DIR.
set -uo pipefail

build=$(cd "$1" && pwd)
package=$2
version=$3
firmware=$4
app_id=$5
source_dir=$(cd "$(dirname "$0")/.." && pwd)

work=$build/packaging/test-package
rm -rf "$work"
mkdir -p "$work/home" "$work/tmp" "$work/runtime"
chmod 700 "$work/runtime"
# Every program below (cpack, lintian, appstreamcli, the two programs) keeps its caches and scratch files here.
export HOME=$work/home TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/runtime
export XDG_CACHE_HOME=$work/home/.cache XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.state
export LC_ALL=C.UTF-8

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
finish() {
  echo "package: $passed passed, $failures failed"
  [ "$failures" -eq 0 ]
  exit $?
}

# The commit's time, as a release build takes it; any fixed value would do for the comparison below.
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1700000000)
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)
deb_name=${package}_${version}_${arch}.deb

# Two package runs a little apart: with SOURCE_DATE_EPOCH honoured, the clock leaves no trace and the
# two files are the same bytes.
for run in one two; do
  if ! cpack --config "$build/CPackConfig.cmake" -B "$work/$run" >"$work/cpack-$run.log" 2>&1; then
    cat "$work/cpack-$run.log" >&2
    fail "cpack ($run) failed"
    finish
  fi
  [ "$run" = one ] && sleep 1
done
deb=$work/one/$deb_name
if [ ! -f "$deb" ]; then
  fail "no $deb_name; cpack made: $(cd "$work/one" && ls ./*.deb 2>/dev/null)"
  finish
fi
ok "package file named $deb_name"
if cmp -s "$deb" "$work/two/$deb_name"; then
  ok "two package runs give the same bytes"
else
  fail "two package runs with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH differ"
fi
stamp=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
wrong_times=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | grep -vF " $stamp ")
if [ -z "$wrong_times" ]; then
  ok "every file dated $stamp (SOURCE_DATE_EPOCH)"
else
  fail "entries not dated $stamp:"$'\n'"$wrong_times"
fi

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] && ok "Package: $package" || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] && ok "Version: $version" || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] && ok "Architecture: $arch" || fail "Architecture is '$(field Architecture)'"
description=$(field Description)
if grep -qF "Program version $version, carrying firmware $firmware." <<<"$description"; then
  ok "description names program $version and firmware $firmware"
else
  fail "description lacks the program and firmware versions:"$'\n'"$description"
fi
depends=$(field Depends)
# Package names alone, one a line, without versions or alternatives.
depends_names=$(sed -e 's/([^)]*)//g' -e 's/ //g' <<<"$depends" | tr ',|' '\n\n')
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libftdi1-2 libsystemd0; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
# Nothing the build alone needs: headers, build tools, test frameworks.
if grep -qE -- '-dev\b|cmake|ninja|googletest|gtest|libbenchmark|clang|umockdev|xvfb' <<<"$depends"; then
  fail "Depends names build-only packages: $depends"
else
  ok "Depends: $depends"
fi
grep -qE '(^|, )qt6-translations-l10n( |,|$)' <<<"$(field Recommends)" &&
  ok "Recommends: $(field Recommends)" || fail "Recommends is '$(field Recommends)'"

# Every file belongs to one of the package's places, and every expected file is there.
expected=(
  usr/bin/quentaris
  usr/bin/quentaris-cli
  "usr/share/applications/$app_id.desktop"
  "usr/share/metainfo/$app_id.metainfo.xml"
  usr/share/icons/hicolor/16x16/apps/$app_id.png
  usr/share/icons/hicolor/24x24/apps/$app_id.png
  usr/share/icons/hicolor/32x32/apps/$app_id.png
  usr/share/icons/hicolor/48x48/apps/$app_id.png
  usr/share/icons/hicolor/64x64/apps/$app_id.png
  usr/share/icons/hicolor/128x128/apps/$app_id.png
  usr/share/icons/hicolor/256x256/apps/$app_id.png
  usr/share/icons/hicolor/scalable/apps/$app_id.svg
  usr/lib/udev/rules.d/70-quentaris.rules
  "usr/lib/systemd/system/quentaris-station@.service"
  usr/lib/sysusers.d/quentaris.conf
  "usr/share/doc/$package/examples/station-example.conf"
  usr/share/man/man1/quentaris.1.gz
  usr/share/man/man1/quentaris-cli.1.gz
  usr/share/bash-completion/completions/quentaris-cli
  usr/share/zsh/vendor-completions/_quentaris-cli
  usr/share/fish/vendor_completions.d/quentaris-cli.fish
  "usr/share/doc/$package/copyright"
  "usr/share/doc/$package/cli.md"
  "usr/share/doc/$package/changelog.gz"
)
mapfile -t entries < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./||' -e 's|/$||' | grep -v '^$')
stray=()
for entry in "${entries[@]}"; do
  known=0
  for want in "${expected[@]}"; do
    # A folder on the way to an expected file belongs too.
    if [ "$entry" = "$want" ] || [[ "$want" == "$entry"/* ]]; then
      known=1
      break
    fi
  done
  [ "$known" -eq 1 ] || stray+=("$entry")
done
[ ${#stray[@]} -eq 0 ] && ok "no file outside the package's places (${#entries[@]} entries)" ||
  fail "files outside the package's places: ${stray[*]}"
for want in "${expected[@]}"; do
  printf '%s\n' "${entries[@]}" | grep -qxF "$want" || fail "missing from the package: /$want"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

# Both programs, run from the unpacked tree, answer --help and name both versions in --version.
# The firmware may be written with a padded major number (V02.81).
fw_pattern=$(sed -E 's/^V([0-9]+)\.([0-9]+)$/V0*\1\\.\2/' <<<"$firmware")
for program in quentaris-cli quentaris; do
  if out=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/$program" --version 2>&1); then
    if grep -qF "$version" <<<"$out" && grep -qE "$fw_pattern" <<<"$out"; then
      ok "$program --version: $(tr '\n' ' ' <<<"$out")"
    else
      fail "$program --version does not name both $version and $firmware: $out"
    fi
  else
    fail "$program --version failed: $out"
  fi
  if out=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/$program" --help 2>&1) && grep -q "$program" <<<"$out"; then
    ok "$program --help"
  else
    fail "$program --help: $out"
  fi
done
cli=$root/usr/bin/quentaris-cli
if "$cli" list --simulate=2 --json >"$work/list.json" 2>"$work/list.err"; then
  # Two simulated devices, each listed as an object that names its USB description and, identified, is
  # found to run older firmware than the carried one (the simulated device's V2.80).
  if python3 - "$work/list.json" <<'EOF'; then
import json, sys
data = json.load(open(sys.argv[1], encoding="utf-8"))
lists = [data] if isinstance(data, list) else [v for v in data.values() if isinstance(v, list)]
devices = [d for l in lists for d in l if isinstance(d, dict)]
assert len(devices) == 2, f"{len(devices)} devices in {data}"
for d in devices:
    assert any(isinstance(v, str) and v.startswith("QUENTARIS TQ") for v in d.values()), d
    assert "older" in d.values(), d
EOF
    ok "quentaris-cli list --simulate=2 --json lists two devices"
  else
    fail "quentaris-cli list --simulate=2 --json: $(cat "$work/list.json")"
  fi
else
  fail "quentaris-cli list --simulate=2 --json exited $?: $(cat "$work/list.err")"
fi

# The man page names the installed guide, and lists every exit code --help lists.
page=$(zcat "$root/usr/share/man/man1/quentaris-cli.1.gz")
guide=$(grep -o "/usr/share/doc/[^ ]*cli.md" <<<"$page" | head -n 1)
if [ -n "$guide" ] && [ -f "$root$guide" ]; then
  ok "man page names the guide $guide, which the package holds"
else
  fail "man page names no guide the package holds: '$guide'"
fi
codes=$("$cli" --help | sed -n '/^Exit codes:/,/^$/p' | awk '/^ *[0-9]+ /{print $1}')
status=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' <<<"$page" | sed -n '/^\.TP/{n;s/^\.B //p}')
[ -n "$codes" ] && [ "$codes" = "$status" ] && ok "man page's exit codes are --help's: $(tr '\n' ' ' <<<"$codes")" ||
  fail "man page's exit codes '$(tr '\n' ' ' <<<"$status")' differ from --help's '$(tr '\n' ' ' <<<"$codes")'"
if out=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/quentaris-cli.1.gz" 2>&1 >/dev/null) && [ -z "$out" ]; then
  ok "man renders the page without warnings"
elif ! command -v man >/dev/null; then
  echo "skipped: man is not installed"
else
  fail "man -l: $out"
fi

# Shell completions: each shell reads its file (where the shell is installed); bash completes the commands.
completions=$root/usr/share
bash -n "$completions/bash-completion/completions/quentaris-cli" && ok "bash completion reads" ||
  fail "bash completion does not read"
for shell in zsh fish; do
  file=$completions/zsh/vendor-completions/_quentaris-cli
  [ "$shell" = fish ] && file=$completions/fish/vendor_completions.d/quentaris-cli.fish
  if command -v "$shell" >/dev/null; then
    "$shell" -n "$file" && ok "$shell completion reads" || fail "$shell completion does not read"
  fi
done
if [ -f /usr/share/bash-completion/bash_completion ]; then
  words=$(bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
    COMP_WORDS=(quentaris-cli st); COMP_CWORD=1; COMP_LINE="quentaris-cli st"; COMP_POINT=${#COMP_LINE}
    _quentaris_cli; echo "${COMPREPLY[*]}"' _ "$completions/bash-completion/completions/quentaris-cli")
  [ "$words" = station ] && ok "bash completes 'quentaris-cli st' to station" || fail "bash completes 'st' to '$words'"
fi

# The window program: it shows its window (the single-instance log records "first" right after the window
# is shown) and is still running a little later. A loaded machine may take a while to get there.
QT_QPA_PLATFORM=offscreen QUENTARIS_LINK=sim QUENTARIS_INSTANCE_TAG="package-test-$$-$RANDOM" \
  QUENTARIS_INSTANCE_LOG="$work/instance.log" timeout 60 "$root/usr/bin/quentaris" >"$work/window.log" 2>&1 &
window=$!
for _ in $(seq 300); do
  grep -qx first "$work/instance.log" 2>/dev/null && break
  kill -0 "$window" 2>/dev/null || break
  sleep 0.1
done
shown=$(grep -cx first "$work/instance.log" 2>/dev/null)
sleep 2
if kill -0 "$window" 2>/dev/null; then running=1; else running=0; fi
kill "$window" 2>/dev/null
wait "$window"
rc=$?
if [ "$shown" = 1 ] && [ "$running" = 1 ]; then
  ok "window program showed its window and kept running"
else
  fail "window program: shown=$shown running=$running exit $rc, instance log '$(cat "$work/instance.log" 2>/dev/null)'," \
    "output: $(cat "$work/window.log")"
fi

# Desktop entry and AppStream metadata, alone and together with the icons they name.
desktop=$root/usr/share/applications/$app_id.desktop
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] && ok "desktop-file-validate" ||
  fail "desktop-file-validate: $out"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_name" ] && ok "desktop entry starts /usr/bin/$exec_name" ||
  fail "desktop entry's Exec=$exec_name is not in the package"
for lang in de fr; do
  grep -q "^Name\[$lang\]=" "$desktop" && grep -q "^Comment\[$lang\]=" "$desktop" ||
    fail "desktop entry lacks Name[$lang] or Comment[$lang]"
done
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) && ok "appstreamcli validate --no-net" ||
  fail "appstreamcli validate: $out"
out=$(appstreamcli validate-tree --no-net "$root" 2>&1) && ok "appstreamcli validate-tree (desktop entry, icons)" ||
  fail "appstreamcli validate-tree: $out"
# The newest release and the changelog's newest released entry are this version (a release bump touches
# both). Work not released yet may stand above it as one UNRELEASED entry of a later version, as Debian keeps
# it until the release.
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
[ "$release" = "$version" ] && ok "metainfo release $release" || fail "metainfo's newest release is '$release'"
changelog=$work/changelog
zcat "$root/usr/share/doc/$package/changelog.gz" >"$changelog"
entry() { dpkg-parsechangelog -l "$changelog" --offset "$1" --count 1 -S "$2"; }
top=$(entry 0 Version)
if [ "$(entry 0 Distribution)" = UNRELEASED ]; then
  if [ "$(entry 1 Version)" = "$version" ] && [ "$(entry 1 Distribution)" != UNRELEASED ] &&
    dpkg --compare-versions "$top" gt "$version"; then
    ok "changelog: $top unreleased above $version"
  else
    fail "changelog's UNRELEASED $top does not stand above the entry of $version: $(entry 1 Version)"
  fi
else
  [ "$top" = "$version" ] && ok "changelog starts with $version" || fail "changelog starts with '$top'"
fi
[ "$(entry 0 Source)" = "$package" ] || fail "changelog's newest entry is of '$(entry 0 Source)'"

# The maintainer scripts never fail where udev is absent or broken; where udev runs, they reload and trigger.
# Neither run can reach the machine's own udevadm: one finds no udevadm at all, the other a stub that logs
# and fails.
stub=$work/stub-bin
mkdir -p "$stub" "$work/no-bin"
failures_before=$failures
printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$work/udevadm.log" >"$stub/udevadm"
chmod 755 "$stub/udevadm"
for step in "postinst configure" "postrm remove"; do
  set -- $step
  rm -f "$work/udevadm.log"
  PATH=$work/no-bin /bin/sh "$work/control/$1" "$2" || fail "$step without udevadm exited $?"
  PATH=$stub /bin/sh "$work/control/$1" "$2" || fail "$step with a failing udevadm exited $?"
  if [ -e /run/udev/control ]; then
    grep -q '^control --reload-rules' "$work/udevadm.log" && grep -q '^trigger ' "$work/udevadm.log" ||
      fail "$step did not reload and trigger udev: $(cat "$work/udevadm.log" 2>/dev/null)"
  else
    [ ! -e "$work/udevadm.log" ] || fail "$step called udevadm without a running udev"
  fi
done
[ "$failures" -eq "$failures_before" ] && ok "maintainer scripts with and without udev"

# The station service: the unit as systemd reads it, its exposure, the user and group it runs as, and the
# example configuration as the program reads it.
unit=$root/usr/lib/systemd/system/quentaris-station@.service
if command -v systemd-analyze >/dev/null; then
  # verify wants the command it starts on this machine: a copy names the unpacked one.
  mkdir -p "$work/unit"
  sed "s|/usr/bin/quentaris-cli|$root/usr/bin/quentaris-cli|" "$unit" >"$work/unit/quentaris-station@.service"
  if out=$(cd "$work/unit" && systemd-analyze verify --man=no quentaris-station@.service quentaris-station@line1.service 2>&1) &&
    [ -z "$out" ]; then
    ok "systemd-analyze verify quentaris-station@.service"
  else
    fail "systemd-analyze verify: $out"
  fi
  # The exposure level (0 safe .. 10 unsafe) stays at most 1.5.
  if out=$(systemd-analyze security --offline=yes --threshold=15 --root="$root" quentaris-station@line1.service 2>&1); then
    ok "systemd-analyze security: $(grep -o 'Overall exposure level.*' <<<"$out")"
  else
    fail "systemd-analyze security above 1.5:"$'\n'"$(grep '✗' <<<"$out")"
  fi
fi
if command -v systemd-sysusers >/dev/null; then
  mkdir -p "$work/sysroot/etc"
  systemd-sysusers --root="$work/sysroot" "$root/usr/lib/sysusers.d/quentaris.conf" >/dev/null 2>&1
  user=$(grep '^quentaris-station:' "$work/sysroot/etc/passwd")
  gid=$(grep '^quentaris:' "$work/sysroot/etc/group" | cut -d: -f3)
  if [ -n "$gid" ] && [ "$(cut -d: -f4 <<<"$user")" = "$gid" ] && [[ "$user" == *:/usr/sbin/nologin ]]; then
    ok "sysusers: quentaris-station in group quentaris, no login"
  else
    fail "sysusers made '$user', group quentaris '$gid'"
  fi
fi
grep -q 'GROUP="quentaris"' "$root/usr/lib/udev/rules.d/70-quentaris.rules" && ok "udev rule gives the group quentaris" ||
  fail "udev rule does not name the group quentaris"
# The example configuration reads (it fails later, at the folder a scratch machine lacks, not at the file).
conf=$root/usr/share/doc/$package/examples/station-example.conf
out=$("$cli" station --config "$conf" --simulate --report "$work/nothing/r.csv" --metrics "$work/nothing/m.prom" 2>&1)
if [ $? -ne 2 ] && ! grep -q "station-example.conf:" <<<"$out"; then
  ok "example configuration reads"
else
  fail "example configuration: $out"
fi

# lintian: no errors, and no warnings but these, each kept on purpose:
kept_warnings=(
)
suppress=$(IFS=,; echo "${kept_warnings[*]}")
# (As root, lintian says so on every run; that line is no finding.)
if out=$(lintian --fail-on error,warning ${suppress:+--suppress-tags "$suppress"} "$deb" 2>&1 |
  grep -v '^running with root privileges'; exit "${PIPESTATUS[0]}"); then
  ok "lintian${out:+ (notes: $(grep -c . <<<"$out"))}"
  [ -n "$out" ] && echo "$out"
else
  fail "lintian:"$'\n'"$out"
fi

finish
