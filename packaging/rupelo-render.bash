# bash completion for rupelo-render                              -*- shell-script -*-
#
# The options, and what each one takes, are read from `rupelo-render --help` at every
# completion, so an option is offered as soon as the program lists it. A help line such as
#   "  --out-dir DIR   outputs in DIR ..."
# gives the option --out-dir and its value DIR: DIR completes folders, OUT and FILE complete
# file names, F the formats written, and any other value (a number, a rectangle) has
# nothing to offer.

# Prints "OPTION VALUE" (VALUE empty for a flag) for every option in the help of $1.
_rupelo_render_options()
{
    "$1" --help 2>/dev/null | awk '
        /^  -/ {
            head = substr($0, 3)
            sub(/  .*/, "", head)             # the description starts after two spaces
            n = split(head, alt, /, */)       # "-j, --jobs N" names one option twice
            for (i = 1; i <= n; i++) {
                split(alt[i], w, /[ =]/)
                print w[1], w[2]
            }
        }'
}

_rupelo_render()
{
    local cur prev words cword split
    _init_completion -s || return

    local cmd=${words[0]}
    [[ $cmd == "~"* ]] && cmd=$HOME${cmd#"~"}

    # After "--" every word is a picture.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir '@(bmp|dib|png|jpg|jpeg|jpe|gif|webp|tif|tiff|heic|heif|hif|avif)'
            return
        fi
    done

    local options name value takes=
    options=$(_rupelo_render_options "$cmd")
    while read -r name value; do
        [[ $name == "$prev" && -n $value ]] && takes=$value
    done <<<"$options"

    if [[ -n $takes ]]; then
        case $takes in
            DIR) _filedir -d ;;
            OUT | FILE) _filedir ;;
            F) COMPREPLY=($(compgen -W "bmp png jpg webp tif heic avif" -- "$cur")) ;;
        esac
        return
    fi
    $split && return

    if [[ $cur == -* ]]; then
        local names
        names=$(awk '{ print $1 }' <<<"$options")
        COMPREPLY=($(compgen -W "$names" -- "$cur"))
        return
    fi
    _filedir '@(bmp|dib|png|jpg|jpeg|jpe|gif|webp|tif|tiff|heic|heif|hif|avif)'
} &&
    complete -F _rupelo_render rupelo-render

# ex: filetype=sh
