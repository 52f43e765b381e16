# bash completion for quillbarrow                          -*- shell-script -*-
# Self-contained: needs neither _init_completion nor the bash-completion
# package's other helpers.

_quillbarrow()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # bash splits words at the characters of COMP_WORDBREAKS, among them ':'
    # and '=': "127.0.0.1:9464" or "--output=json" arrive in pieces. Glue the
    # pieces next to the cursor back together (no space between them).
    local j=$COMP_CWORD
    while ((j > 1)) && [[ ${COMP_WORDS[j]} == [:=]* || ${COMP_WORDS[j - 1]} == *[:=] ]] &&
        [[ ${COMP_LINE:0:COMP_POINT} == *"${COMP_WORDS[j - 1]}${cur}" ]]; do
        cur=${COMP_WORDS[j - 1]}$cur
        ((j--))
    done
    if ((j < COMP_CWORD)); then
        prev=${COMP_WORDS[j - 1]}
    fi

    local opts="-h --help -V --version -s --server -o --output -T --timeout
        -k --key --key-file -p --base-port -n --num-sessions -i --interval
        -t --tag -r --rate --no-probe --config --recv-buffer --send-buffer
        --metrics-listen --percentiles --per-session --dscp --no-kernel-timestamps
        --targets --rtt-buckets --hops --hop-rate"

    # --output=json, --config=PATH, --key-file=PATH, --targets=PATH,
    # --metrics-listen=ADDR:PORT
    if [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi

    case $prev in
        -o | --output)
            COMPREPLY=($(compgen -W "pretty json" -- "$cur"))
            return
            ;;
        --config | --key-file | --targets)
            local IFS=$'\n'
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            # bash replaces only the piece after the last ':' or '='.
            if [[ $cur == *[:=]* ]]; then
                local piece=${cur##*[:=]}
                COMPREPLY=("${COMPREPLY[@]#"${cur%"$piece"}"}")
            fi
            return
            ;;
        -T | --timeout | -k | --key | -p | --base-port | -n | --num-sessions | \
            -i | --interval | -t | --tag | -r | --rate | --recv-buffer | --send-buffer | \
            --metrics-listen | --dscp | --rtt-buckets | --hop-rate)
            # A number, a tag, ADDR:PORT or a list of bounds: nothing to complete.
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
