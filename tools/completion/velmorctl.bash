# SPDX-License-Identifier: LGPL-2.1-or-later
# Bash completion for velmorctl: commands, options, and the user and group
# names that the service knows.
#
# The commands and their arguments come from "velmorctl --help", so this file
# never falls behind velmorctl's command table. User and group names are
# asked from the service quietly, on the bus the line names (--system,
# --session, --address ADDR); when it does not answer there are none.
#
# Whatever owns the name on that bus may answer anything, so its answers are
# data, never code: no compgen -W (which expands its word list), only a
# plain comparison with the word being completed, and only names that the
# service's rule allows.

# "NAME ARG..." per command, from the Commands section of --help.
_velmorctl_table()
{
    "$1" --help 2>/dev/null | awk '
        /^Commands:/ { on = 1; next }
        on && /^  [a-z]/ { sub(/^  /, ""); print }'
}

# The names a listing command prints, one per line; nothing on failure.
_velmorctl_names()
{
    local ctl=$1 command=$2
    shift 2
    local -a run=("$ctl" "$@" "$command")
    if type -P timeout >/dev/null; then
        run=(timeout 5 "${run[@]}")
    fi
    "${run[@]}" 2>/dev/null </dev/null
}

# Whether $1 is a user or group name as the service accepts them:
# [a-z_][a-z0-9_-]*, at most 32 bytes. Spelt out, not as ranges, so that
# no locale can widen them.
_velmorctl_is_name()
{
    local LC_ALL=C
    local lower=abcdefghijklmnopqrstuvwxyz
    [[ -n $1 && ${#1} -le 32 && $1 == ["$lower"_]* && $1 != *[!"$lower"0123456789_-]* ]]
}

# Adds to COMPREPLY each line of standard input that starts with $2, with
# $1 in front; with --names, only the lines that are names (see above).
_velmorctl_offer()
{
    local names=false
    if [[ $1 == --names ]]; then
        names=true
        shift
    fi
    local head=$1 cur=$2 word
    local -a words=()
    mapfile -t words
    for word in "${words[@]}"; do
        [[ -n $word ]] || continue
        if $names && ! _velmorctl_is_name "$word"; then
            continue
        fi
        [[ $word == "$cur"* ]] && COMPREPLY+=("$head$word")
    done
}

_velmorctl()
{
    local cur prev words cword split
    # Keep --address=ADDR and the colons of bus addresses in one word.
    _init_completion -s -n : || return

    case $prev in
        --address | --timeout) return ;;
        --password-file)
            _filedir
            return
            ;;
    esac

    local ctl=${words[0]/#\~/$HOME}
    local -a bus=()
    local command="" word ended=false i nargs=0
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if ! $ended; then
            case $word in
                --)
                    ended=true
                    continue
                    ;;
                --address)
                    bus=(--address "${words[i + 1]}")
                    ((i++))
                    continue
                    ;;
                --address=* | --session | --system)
                    bus=("$word")
                    continue
                    ;;
                --timeout | --password-file)
                    ((i++)) # and its value
                    continue
                    ;;
                -[0-9]*) ;; # a negative number is an argument
                -?*) continue ;;
            esac
        fi
        if [[ -z $command ]]; then
            command=$word
        else
            ((nargs++))
        fi
    done

    if ! $ended && [[ $cur == -* && $cur != -[0-9]* ]]; then
        local -a options=(--system --session --address --json --timeout --password-file
            --help --version --)
        if [[ $command == clear-user-fields ]]; then
            options+=(--passwd --secondary-grps --comment)
        elif [[ $command == monitor ]]; then
            options+=(--timestamps)
        fi
        _velmorctl_offer "" "$cur" < <(printf '%s\n' "${options[@]}")
        return
    fi

    local table
    table=$(_velmorctl_table "$ctl")
    if [[ -z $command || ($command == help && nargs -eq 0) ]]; then
        _velmorctl_offer "" "$cur" < <(awk '{ print $1 }' <<<"$table")
        return
    fi

    # The name of the argument being completed, from the command's usage:
    # brackets dropped, the command's own options skipped, and a last
    # "ARG..." standing for every later argument.
    local -a usage=() line=()
    read -r -a line < <(awk -v c="$command" '$1 == c { $1 = ""; print }' <<<"$table")
    for word in "${line[@]}"; do
        word=${word//[\[\]]/}
        [[ $word == -* ]] || usage+=("$word")
    done
    local kind=""
    if ((nargs < ${#usage[@]})); then
        kind=${usage[nargs]}
    elif ((${#usage[@]} > 0)) && [[ ${usage[-1]} == *... ]]; then
        kind=${usage[-1]}
    fi

    case $kind in
        USER)
            _velmorctl_offer --names "" "$cur" \
                < <(_velmorctl_names "$ctl" get-user-list "${bus[@]}")
            ;;
        GROUP | PRIMARY)
            _velmorctl_offer --names "" "$cur" \
                < <(_velmorctl_names "$ctl" get-group-list "${bus[@]}")
            ;;
        SECONDARY*)
            # A comma-separated list: complete its last element.
            local head=""
            [[ $cur == *,* ]] && head=${cur%,*},
            _velmorctl_offer --names "$head" "${cur##*,}" \
                < <(_velmorctl_names "$ctl" get-group-list "${bus[@]}")
            ;;
        SHELL)
            # Absolute paths without blanks or glob characters only.
            local shells
            shells=$(grep -s '^/[^[:space:]*?[]*$' /etc/shells)
            _velmorctl_offer "" "$cur" <<<"$shells"
            ;;
    esac
}
complete -F _velmorctl velmorctl
