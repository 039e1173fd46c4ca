# bash completion for quavtrac
_quavtrac() {
  local cur prev words cword
  _init_completion || return

  local commands="status show follow drain export top criteria memcalls throttle component remove core private init"
  local filter="--pid --tid --component --class -g --grep -S --since -U --until"
  local format="--format --local-time --utc --raw"
  local last="-n --lines --last"
  local cmd="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --lock-timeout) ((i++)) ;;
      -*) ;;
      *) cmd="${words[i]}"; break ;;
    esac
  done

  case "$prev" in
    --format)
      case "$cmd" in
        export) COMPREPLY=($(compgen -W "chrome" -- "$cur")) ;;
        core|private) COMPREPLY=($(compgen -W "text jsonl journal-export chrome" -- "$cur")) ;;
        top) COMPREPLY=($(compgen -W "text json" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "text jsonl journal-export" -- "$cur")) ;;
      esac
      return ;;
    --ring) COMPREPLY=($(compgen -W "main 98 99" -- "$cur")); return ;;
    --from) COMPREPLY=($(compgen -W "mark begin end" -- "$cur")); return ;;
    --color) COMPREPLY=($(compgen -W "auto always never" -- "$cur")); return ;;
    --class) COMPREPLY=($(compgen -W "T F D L T,F" -- "$cur")); return ;;
    --since|-S|--until|-U) COMPREPLY=($(compgen -W "now today yesterday -10min -1h" -- "$cur")); return ;;
    -o|--output|-i|--input|--svg|--exe) _filedir; return ;;
    --dir) _filedir -d; return ;;
    --to) COMPREPLY=($(compgen -W "file journal otlp=" -- "$cur")); return ;;
    --group) COMPREPLY=($(compgen -g -- "$cur")); return ;;
    --mode) COMPREPLY=($(compgen -W "0660 0640 0600" -- "$cur")); return ;;
    --pid|--tid|--component|--grep|-g|--interval|--max-size|--keep|-n|--lines|--last|--lock-timeout|--at|--older-than) return ;;
  esac

  case "$cmd" in
    "") COMPREPLY=($(compgen -W "$commands --help --help-all --version --lock-timeout" -- "$cur")) ;;
    status) COMPREPLY=($(compgen -W "--json --utc --color --help" -- "$cur")) ;;
    show) COMPREPLY=($(compgen -W "--ring -n --lines --sort --no-pager --color $filter $format --help" -- "$cur")) ;;
    follow) COMPREPLY=($(compgen -W "--from --interval --once --wait --no-wait --create -n --lines --color $filter $format --help" -- "$cur")) ;;
    drain) COMPREPLY=($(compgen -W "-o --output --to --max-size --keep --throttle --force --from --interval --once --wait --no-wait --create $filter $format --help" -- "$cur")) ;;
    export) COMPREPLY=($(compgen -W "--format -i --input -o --output --ring -n --lines --sort $filter --help" -- "$cur")) ;;
    top) COMPREPLY=($(compgen -W "--interval --once --format --help" -- "$cur")) ;;
    criteria) COMPREPLY=($(compgen -W "show set add clear reset --help" -- "$cur")) ;;
    memcalls)
      case " ${words[*]:1:cword-1} " in
        *" record "*)
          # After --, the program and its own arguments.
          if [[ " ${words[*]:1:cword-1} " == *" -- "* ]]; then _command_offset $((cword)); return; fi
          COMPREPLY=($(compgen -W "-o --output -- --help" -- "$cur")) ;;
        *" report "*) COMPREPLY=($(compgen -W "-i --input --ring --pid --json --svg --help" -- "$cur")); _filedir ;;
        *) COMPREPLY=($(compgen -W "on off record report --help" -- "$cur")) ;;
      esac ;;
    throttle) COMPREPLY=($(compgen -W "on off --help" -- "$cur")) ;;
    component) COMPREPLY=($(compgen -W "98 99 --clear --color $format --help" -- "$cur")) ;;
    remove) COMPREPLY=($(compgen -W "--yes --help" -- "$cur")) ;;
    core)
      COMPREPLY=($(compgen -W "--exe --at $last $filter $format --help" -- "$cur"))
      [[ $cur == -* ]] || _filedir ;;
    private)
      case " ${words[*]:1:cword-1} " in
        *" list "*) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
        *" show "*)
          COMPREPLY=($(compgen -W "$last $filter $format --help" -- "$cur"))
          [[ $cur == -* ]] || _filedir ;;
        *" clean "*) COMPREPLY=($(compgen -W "--older-than --help" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "list show clean --dir --help" -- "$cur")) ;;
      esac ;;
    init) COMPREPLY=($(compgen -W "--group --mode --help" -- "$cur")) ;;
  esac
}
complete -F _quavtrac quavtrac
