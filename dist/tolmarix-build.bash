# bash completion for tolmarix-build
# The options and which of them take a value come from the driver's own
# --help, so the completion knows every option the installed driver has.

_tolmarix_build() {
    local cur prev words cword split
    _init_completion -s || return

    # After "--" the build command and its own arguments.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _command_offset $((i + 1))
            return
        fi
    done

    local help valued
    help=$(LC_ALL=C "$1" --help 2>/dev/null)
    # The options that take a value: in --help they are followed by an
    # upper-case value name ("-o,--output TEXT", "-o, --output=DIR").
    valued=$(awk '{ gsub(/, +-/, ",-") }
        $1 ~ /^-/ && ($2 ~ /^[A-Z]/ || $1 ~ /=/) {
            n = split($1, names, ",")
            for (i = 1; i <= n; i++) { sub(/=.*/, "", names[i]); print names[i] }
        }' <<<"$help")
    if [[ $prev == -* && $'\n'$valued$'\n' == *$'\n'$prev$'\n'* ]]; then
        case $prev in
            -o | --output)
                _filedir json # a directory, or the database file itself
                ;;
            --from | --include | --exclude)
                _filedir -d
                ;;
            --disengage)
                mapfile -t COMPREPLY < <(compgen -c -- "$cur")
                ;;
        esac
        return
    fi
    $split && return

    if [[ -z $cur || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_parse_help - <<<"$help") --" -- "$cur")
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    fi
} &&
    complete -F _tolmarix_build tolmarix-build
