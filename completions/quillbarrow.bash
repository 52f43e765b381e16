# bash completion for quillbarrow                          -*- shell-script -*-
# Self-contained: needs neither _init_completion nor the bash-completion
# package's other helpers.

_quillbarrow()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    local opts="-h --help -V --version -s --server -o --output -T --timeout
        -k --key --key-file -p --base-port -n --num-sessions -i --interval
        -t --tag -r --rate --no-probe --config --recv-buffer --send-buffer"

    # --output=json, --config=PATH, --key-file=PATH
    if [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi

    case $prev in
        -o | --output)
            COMPREPLY=($(compgen -W "pretty json" -- "$cur"))
            return
            ;;
        --config | --key-file)
            local IFS=$'\n'
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -T | --timeout | -k | --key | -p | --base-port | -n | --num-sessions | \
            -i | --interval | -t | --tag | -r | --rate | --recv-buffer | --send-buffer)
            COMPREPLY=()
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    # The target: a host name or address.
    COMPREPLY=($(compgen -A hostname -- "$cur"))
} &&
    complete -F _quillbarrow quillbarrow

# ex: filetype=sh
