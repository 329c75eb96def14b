# SPDX-License-Identifier: LGPL-2.1-or-later
# Bash completion for velmorctl: commands, options, and the user and group
# names that the service knows.
#
# The commands and their arguments come from "velmorctl --help", so this file
# never falls behind velmorctl's command table. User and group names are
# asked from the service quietly, on the bus the line names (--system,
# --session, --address ADDR); when it does not answer there are none.

# "NAME ARG..." per command, from the Commands section of --help.
_velmorctl_table()
{
    "$1" --help 2>/dev/null | awk '
        /^Commands:/ { on = 1; next }
        on && /^$/ { exit }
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
        local options="--system --session --address --json --timeout --password-file"
        options+=" --help --version --"
        if [[ $command == clear-user-fields ]]; then
            options+=" --passwd --secondary-grps --comment"
        fi
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    local table
    table=$(_velmorctl_table "$ctl")
    if [[ -z $command || ($command == help && nargs -eq 0) ]]; then
        COMPREPLY=($(compgen -W "$(awk '{ print $1 }' <<<"$table")" -- "$cur"))
        return
    fi

    # The name of the argument being completed, from the command's usage:
    # brackets dropped, the command's own options skipped, and a last
    # "ARG..." standing for every later argument.
    local -a usage=()
    for word in $(awk -v c="$command" '$1 == c { $1 = ""; print }' <<<"$table"); do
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
            COMPREPLY=($(compgen -W "$(_velmorctl_names "$ctl" get-user-list "${bus[@]}")" \
                -- "$cur"))
            ;;
        GROUP | PRIMARY)
            COMPREPLY=($(compgen -W "$(_velmorctl_names "$ctl" get-group-list "${bus[@]}")" \
                -- "$cur"))
            ;;
        SECONDARY*)
            # A comma-separated list: complete its last element.
            local head=""
            [[ $cur == *,* ]] && head=${cur%,*},
            COMPREPLY=($(compgen -P "$head" \
                -W "$(_velmorctl_names "$ctl" get-group-list "${bus[@]}")" -- "${cur##*,}"))
            ;;
        SHELL)
            COMPREPLY=($(compgen -W "$(grep -s '^/' /etc/shells)" -- "$cur"))
            ;;
    esac
}
complete -F _velmorctl velmorctl
