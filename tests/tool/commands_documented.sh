#!/usr/bin/env bash
# commands_documented.sh TOOL SOURCE_DIR
#
# Every command of the tool, as the tool itself lists them (the
# "Subcommands:" of `quavtrac --help` and of each command's --help, down to
# the last level), is offered by the bash completion at its place on the
# command line, and has a synopsis line in the man page and in docs/tool.md.
# A synopsis line names a command when it starts with `quavtrac` and the
# command's first word, and holds the command's further words (criteria set
# may be one alternative of a line `quavtrac criteria [show | set ...]`).
#
# Exits 77 (skipped) when bash-completion, which the completion builds on, is
# not installed.
set -euo pipefail

tool=$1 src=$2
completion=$src/tools/quavtrac/completions/quavtrac.bash
man_page=$src/tools/quavtrac/man/quavtrac.1
tool_md=$src/docs/tool.md
bash_completion=/usr/share/bash-completion/bash_completion
[[ -r $bash_completion ]] || { echo "no $bash_completion (Debian package bash-completion): skipped"; exit 77; }

# subcommands WORD...: the names under "Subcommands:" in `quavtrac WORD... --help`.
subcommands() {
  local help
  help=$("$tool" "$@" --help) || { echo "quavtrac $* --help failed" >&2; return 1; }
  awk '/^Subcommands:/ {on = 1; next} on && !/^  / {on = 0} on && /^  [a-z]/ {print $1}' <<<"$help"
}
# walk WORD...: every command below WORD..., one a line, as its words.
walk() {
  local c names
  names=$(subcommands "$@")
  for c in $names; do
    echo "$* $c" | sed 's/^ //'
    walk "$@" "$c"
  done
}
commands=$(walk)
# The walk must have found the tool's commands at all: a help text that
# this parser no longer reads would otherwise check nothing.
top=$(subcommands | wc -l)
[[ $top -ge 5 ]] || { echo "quavtrac --help lists $top commands: the help was not read"; exit 1; }
echo "commands of the tool: $(wc -l <<<"$commands")"

# offered WORD...: true when the completion, with WORD... minus the last one
# typed and the cursor on a new word, offers the last one.
offered() {
  bash -c '
    source "$1" && source "$2" || exit 2
    shift 2
    COMP_WORDS=(quavtrac "${@:1:$#-1}" "")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _quavtrac quavtrac "" "${COMP_WORDS[COMP_CWORD-1]}"
    for w in "${COMPREPLY[@]}"; do [[ $w == "${!#}" ]] && exit 0; done
    exit 1' _ "$bash_completion" "$completion" "$@"
}

# Synopsis entries, one a line: each line that starts with "quavtrac ", with
# its continuation lines, as words (brackets, bars and braces as spaces).
entries() {
  awk '/^ *quavtrac / {if (e != "") print e; e = $0; next} /^ +[^ ]/ && e != "" {e = e " " $0; next}
       {if (e != "") print e; e = ""} END {if (e != "") print e}' |
    tr '[]|{}()' '       ' | tr -s ' ' | sed 's/^ //'
}
# The first fenced block of docs/tool.md.
md_synopsis=$(awk '/^```/ {if (on) exit; on = 1; next} on' "$tool_md" | entries)
# The SYNOPSIS section of the man page, formatted, on long lines.
man_synopsis=$(groff -man -Tascii -rLL=400n -rHY=0 "$man_page" 2>/dev/null | col -bx |
  awk '/^SYNOPSIS/ {on = 1; next} /^[A-Z]/ {on = 0} on' | entries)
[[ -n $md_synopsis && -n $man_synopsis ]] || { echo "no synopsis read from $tool_md or $man_page"; exit 1; }

# named ENTRIES WORD...: true when an entry starts with "quavtrac WORD1" and
# holds every further WORD.
named() {
  local entries=$1
  shift
  awk -v want="$*" '
    BEGIN {n = split(want, w, " ")}
    $1 == "quavtrac" && $2 == w[1] {
      ok = 1
      for (i = 2; i <= n; i++) {
        hit = 0
        for (j = 3; j <= NF; j++) if ($j == w[i]) hit = 1
        if (!hit) ok = 0
      }
      if (ok) found = 1
    }
    END {exit found ? 0 : 1}' <<<"$entries"
}

missing=0
while read -r -a words; do
  if ! offered "${words[@]}"; then
    echo "bash completion: quavtrac ${words[*]} is not offered after 'quavtrac ${words[*]:0:${#words[@]}-1}'"
    missing=1
  fi
  if ! named "$man_synopsis" "${words[@]}"; then
    echo "man page quavtrac(1): no synopsis line for quavtrac ${words[*]}"
    missing=1
  fi
  if ! named "$md_synopsis" "${words[@]}"; then
    echo "docs/tool.md: no synopsis line for quavtrac ${words[*]}"
    missing=1
  fi
done <<<"$commands"
[[ $missing -eq 0 ]] || exit 1
echo "every command is in the completion, the man page and docs/tool.md"
