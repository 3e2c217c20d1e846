# bash completion for nerix-render, nerix-batch and nerix-reg. Installed once
# under each program's name, as bash-completion loads a command's completion
# from the file named after it; whichever is loaded first defines all three.
# Options are read from each program's --help, so new ones complete without a
# change here; values (formats, paper names, value types) and files by
# extension are known here. Uses bash-completion's helpers (_init_completion,
# _filedir).

# The long options of a --help text: those in the option column of a line
# that begins with one ("  -o, --output=NAME  ..." as nerix-render writes it,
# "  -o PATTERN, --output PATTERN  ..." as Python's argparse does), with "="
# when they take a value that way; prose that mentions an option is left out,
# and so are the deeper indented lines that continue a description.
_nerix_long_options()
{
    "$1" --help 2> /dev/null | awk 'match($0, /^ +-/) && RLENGTH <= 9 {
        usage = $0; sub(/^ +/, "", usage); sub(/  .*/, "", usage)
        n = split(usage, parts, ", ")
        for (i = 1; i <= n; i++) {
            word = parts[i]
            if (word !~ /^--/) continue
            if (word ~ /^[^ ]*=/) sub(/=.*/, "=", word); else sub(/ .*/, "", word)
            print word
        }
    }'
}

_nerix_papers()
{
    # The names nerix-render takes are libpaper's.
    paperconf -a 2> /dev/null ||
        echo a0 a1 a2 a3 a4 a5 a6 b4 b5 letter legal executive tabloid ledger statement
}

_nerix_formats='png png-gray png-mono png-alpha ppm pgm pbm pnm pam jpeg tiff tiff-cmyk tiff-mono pdf'
_nerix_documents='@(ps|eps|epsf|epsi|pdf|ai)'

# The values common to nerix-render and nerix-batch; true when $prev took one.
_nerix_render_value()
{
    case $prev in
        -F | --format)
            COMPREPLY=($(compgen -W "$_nerix_formats" -- "$cur"))
            ;;
        -p | --paper)
            COMPREPLY=($(compgen -W "$(_nerix_papers)" -- "$cur"))
            ;;
        -o | --output)
            _filedir '@(png|ppm|pgm|pbm|pnm|pam|jpg|jpeg|tif|tiff|pdf)'
            ;;
        --server)
            _filedir
            ;;
        --tiff-compression)
            COMPREPLY=($(compgen -W 'deflate none lzw packbits g4' -- "$cur"))
            ;;
        --text-alpha-bits | --graphics-alpha-bits)
            COMPREPLY=($(compgen -W '1 2 4' -- "$cur"))
            ;;
        --box)
            COMPREPLY=($(compgen -W 'media crop trim bleed art' -- "$cur"))
            ;;
        -r | --resolution | --scale-to | --scale-to-x | --scale-to-y | -f | --first | -l | --last | --jpeg-quality | --png-level | --png-strips | \
            -j | --jobs | --servers | --buffer | --memory-limit | --password | --pages | -x | --region-x | -y | \
            --region-y | -W | --region-width | -H | --region-height | -h | --help | -V | --version) ;;
        *) return 1 ;;
    esac
    return 0
}

_nerix_options()
{
    COMPREPLY=($(compgen -W '$(_nerix_long_options "$1")' -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
}

# What nerix-render and nerix-batch complete alike: an option's value, an
# option, or a document. Reads the caller's cur, prev and split.
_nerix_render_word()
{
    _nerix_render_value && return
    $split && return
    if [[ $cur == -* ]]; then
        _nerix_options "$1"
        return
    fi
    _filedir "$_nerix_documents"
}

_nerix_render()
{
    local cur prev words cword split
    _init_completion -s || return

    _nerix_render_word "$1"
} &&
    complete -F _nerix_render nerix-render

_nerix_batch()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -F | --format)
            # The batch writes a file a page: no PDF.
            COMPREPLY=($(compgen -W "${_nerix_formats% pdf}" -- "$cur"))
            return
            ;;
        --scheduler | --local | --timeout | --retries | --chunk-pages) return ;;
    esac
    _nerix_render_word "$1"
} &&
    complete -F _nerix_batch nerix-batch

# nerix-reg speaks reg.exe: a command, a key, then switches.
_nerix_reg()
{
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'query add delete export import --help' -- "$cur"))
        return
    fi
    local command=${words[1]}
    case $prev in
        /t | /T)
            COMPREPLY=($(compgen -W 'REG_SZ REG_DWORD' -- "$cur"))
            return
            ;;
        /v | /V | /d | /D) return ;;
    esac
    if [[ $command == import ]] || { [[ $command == export ]] && ((cword == 3)); }; then
        _filedir reg
        return
    fi
    if ((cword == 2)); then
        # The product key and its maker's key, in single quotes for the
        # backslashes (the word typed so far may open the quote itself).
        local key typed=${cur#[\'\"]}
        for key in 'HKLM\Software\Velmora\Nerix' 'HKLM\Software\Velmora'; do
            [[ ${key,,} == "${typed,,}"* ]] && COMPREPLY+=("'$key'")
        done
        return
    fi
    local switches
    case $command in
        query) switches='/v /ve /s' ;;
        add) switches='/v /ve /t /d /f' ;;
        delete) switches='/v /ve /f' ;;
        export) switches='/y' ;;
    esac
    COMPREPLY=($(compgen -W "$switches" -- "$cur"))
} &&
    complete -F _nerix_reg nerix-reg
