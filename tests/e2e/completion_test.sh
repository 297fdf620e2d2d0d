#!/usr/bin/env bash
# The bash completion of tolmarix-build, run by bash-completion as a user's
# shell runs it: the options are those of the driver's --help, the options
# that name directories complete directories (and --output .json files too),
# and after "--" the build command and its arguments are completed as
# commands of their own.
#   completion_test.sh COMPLETION_FILE DRIVER_DIR
set -u
script=$(realpath "${1:?usage: completion_test.sh COMPLETION_FILE DRIVER_DIR}")
driver_dir=$(realpath "${2:?}")
export PATH="$driver_dir:$PATH"
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "skipped: bash-completion is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sub1" "$work/sub2" && : >"$work/somefile" && : >"$work/sdb.json"
printf '#!/bin/sh\n' >"$work/tolmarix-probe-cmd" && chmod +x "$work/tolmarix-probe-cmd"
export PATH="$work:$PATH"

# Completes the line as typed (the cursor at its end) and prints the
# candidates, sorted, one per line.
cat >"$work/complete.sh" <<'EOF'
source "$1"
source "$2"
line=$3
read -ra COMP_WORDS <<<"$line"
[[ $line == *' ' ]] && COMP_WORDS+=('')
COMP_LINE=$line COMP_POINT=${#line} COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
_tolmarix_build tolmarix-build "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u
EOF
complete_line() { (cd "$work" && bash "$work/complete.sh" "$framework" "$script" "$1"); }
fail=0
expect() {  # what, line, expected candidates (one string, sorted, newline-separated)
  local got
  got=$(complete_line "$2")
  if [ "$got" != "$3" ]; then
    printf '%s\n' "$1: '$2' completes to:" "$got" "expected:" "$3"; fail=1
  fi
}

# What stands before the description on --help's option lines.
long_opts=$(tolmarix-build --help | grep -E '^ +-' | sed -E 's/^ +//; s/ {2,}.*//' |
  grep -oE -- '(^|[ ,])--[A-Za-z][A-Za-z0-9-]*' | sed 's/^[ ,]*//' | sort -u)
[ -n "$long_opts" ] || { echo "no options in --help"; exit 1; }
expect "every long option and the separator" "tolmarix-build --" "$(printf '%s\n' "$long_opts" -- | sort -u)"
expect "options with a prefix" "tolmarix-build --qu" "$(grep '^--qu' <<<"$long_opts" | sort -u)"
expect "a directory or a .json file for -o" "tolmarix-build -o s" "$(printf '%s\n' sdb.json sub1 sub2)"
expect "a directory or a .json file for --output=" "tolmarix-build --output=s" "$(printf '%s\n' sdb.json sub1 sub2)"
expect "a directory for --include" "tolmarix-build -q --include s" "$(printf '%s\n' sub1 sub2)"
expect "no option names as a value" "tolmarix-build --keep-runs -" ""
expect "a program for --disengage" "tolmarix-build --disengage tolmarix-probe-c" "tolmarix-probe-cmd"
expect "the build command after --" "tolmarix-build -q -- tolmarix-probe-c" "tolmarix-probe-cmd"
expect "the build's own arguments after --" "tolmarix-build -- tolmarix-probe-cmd --rep" ""
expect "files as the build's arguments" "tolmarix-build -- tolmarix-probe-cmd som" "somefile"

[ $fail = 0 ] && echo "completion checks passed"
exit $fail
