#!/usr/bin/env bash
# Completion test: the bash, zsh and fish files made from the parser are loaded into the real shells, which
# must offer every command and option the parser knows, and file or folder names where those fit.
# Usage: completions-test.sh COMPLETIONS_DIR   (the build's cli/completions; a missing shell is skipped)
set -uo pipefail

gen=$(cd "$1" && pwd)
work=$(mktemp -d "${TEST_TMPDIR:-${TMPDIR:-/tmp}}/completions.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dumps" "$work/zsh"
touch "$work/notes.txt"
cp "$gen/zsh" "$work/zsh/_quentaris-cli"
cd "$work" || exit 1
export HOME=$work

failures=0
passed=0
skipped=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# What the parser knows: "commands A B ...", "- GLOBAL...", "COMMAND OPTIONS...", "file|dir COMMAND OPTION".
commands=$(sed -n 's/^commands //p' "$gen/options")
global=$(sed -n 's/^- //p' "$gen/options")

bash_words() {
  bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
    line=$2; read -ra COMP_WORDS <<<"$line"; [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$line; COMP_POINT=${#line}
    _quentaris_cli; printf "%s\n" "${COMPREPLY[@]}"' _ "$gen/bash" "$1"
}
fish_words() {
  fish --no-config -c "source '$gen/fish'; complete -C '$1'" | cut -f1
}
# zsh completes only in its line editor: an interactive zsh on a pseudo-terminal gets the line and a Tab, and
# what it lists (or inserts, for a single match) is what it offers.
cat >"$work/capture.zsh" <<'ZSH'
zmodload zsh/zpty
zpty z 'zsh -f -i'
zpty -w z "PS1='>' PS2='' RPS1=''; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D; LISTMAX=0; setopt nobeep; echo RE''ADY"
out=''
for i in {1..100}; do zpty -r -t z line && out+=$line; [[ $out == *READY* ]] && break; sleep 0.05; done
zpty -w -n z "$2"$'\t'
res=''
idle=0
# Until the shell has said nothing for a while after its first words (or two seconds without any).
for i in {1..200}; do
  if zpty -r -t z line; then res+=$line; idle=0; else (( idle++ )); fi
  (( idle > (${#res} > 0 ? 4 : 40) )) && break
  sleep 0.05
done
print -r -- "$res" | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tail -n +2
zpty -d z
ZSH
zsh_words() {
  # Each listed line without its description; the line zsh redisplays after the list is no offer.
  zsh -f "$work/capture.zsh" "$work/zsh" "$1" | sed -e 's/ -- .*//' -e 's/quentaris-cli .*//' | tr -s ' ' '\n'
}

# check SHELL LINE "WANTED..." "UNWANTED..."
check() {
  local shell=$1 line=$2 want=$3 unwanted=${4-} got word
  got=$("${shell}_words" "$line")
  for word in $want; do
    grep -qxF -- "$word" <<<"$got" || grep -qxF -- "$word/" <<<"$got" ||
      { fail "$shell: '$line' does not offer $word (offers: $(tr '\n' ' ' <<<"$got"))"; return; }
  done
  for word in $unwanted; do
    grep -qxF -- "$word" <<<"$got" && { fail "$shell: '$line' offers $word"; return; }
  done
  passed=$((passed + 1))
}

longs() { tr ' ' '\n' <<<"$1" | grep -- '^--' | tr '\n' ' '; }

for shell in bash zsh fish; do
  if ! command -v "$shell" >/dev/null || { [ "$shell" = bash ] && [ ! -f /usr/share/bash-completion/bash_completion ]; }; then
    echo "skipped: $shell is not installed"
    skipped=$((skipped + 1))
    continue
  fi
  check "$shell" "quentaris-cli " "$commands" "notes.txt"
  while read -r command options; do
    [ "$command" = commands ] || [ "$command" = - ] || [ "$command" = file ] || [ "$command" = dir ] && continue
    check "$shell" "quentaris-cli $command --" "$(longs "$options $global")"
  done <"$gen/options"
  # The values: folders only after read --out, never a command; files after the file options; the links.
  check "$shell" "quentaris-cli read --out " "dumps" "notes.txt $commands"
  while read -r kind command option; do
    [ "$kind" = file ] && check "$shell" "quentaris-cli $command $option " "notes.txt dumps" "$commands"
  done <"$gen/options"
  check "$shell" "quentaris-cli --trace " "notes.txt" "$commands"
  check "$shell" "quentaris-cli --link " "ftdi tty sim" "$commands"
  check "$shell" "quentaris-cli help " "$(sed 's/ help//' <<<"$commands")" "notes.txt"
  check "$shell" "quentaris-cli update --serial 100001 --" "--yes --all" "$commands"
done
[ "$shell" = bash ] && check bash "quentaris-cli up" update "list"

echo "completions: $passed passed, $failures failed, $skipped shells skipped"
[ "$failures" -eq 0 ]
