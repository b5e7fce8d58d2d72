# bash completion for quentaris-cli: commands, their options, and the values options take.
_quentaris_cli() {
  local cur prev words cword
  _init_completion || return

  local global="--json --link --simulate --trace --quiet -q --verbose -v --help -h --version -V"
  local commands="list info update station history"
  case $prev in
    --link)
      COMPREPLY=($(compgen -W "ftdi tty sim" -- "$cur"))
      return
      ;;
    --trace | --report | --schedule | --config | --metrics | --events-file)
      _filedir
      return
      ;;
    -j | --jobs | --limit | --serial | --usb-serial | --instance)
      return
      ;;
  esac
  if [[ $cur == --simulate=* ]]; then
    return
  fi

  local command="" w
  for w in "${words[@]:1:cword-1}"; do
    case $w in
      list | info | update | station | history)
        command=$w
        break
        ;;
    esac
  done
  local options=""
  case $command in
    update) options="--serial --usb-serial --all --force --yes -y --jobs -j --events" ;;
    station) options="--force --jobs -j --report --schedule --events --events-file --config --metrics --instance" ;;
    history) options="--limit" ;;
    "")
      if [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
      fi
      ;;
  esac
  COMPREPLY=($(compgen -W "$global $options" -- "$cur"))
}
complete -F _quentaris_cli quentaris-cli
