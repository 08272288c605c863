/*
 * Writes a bash completion script from the option table that OptionList gives. Every long and
 * short name goes into the list offered for a word that follows no value-taking option, and each
 * option taking a value gets a case arm, keyed on its long name, that completes the value by its
 * Completion kind. The fixed script text around those arms finds the option and value at the
 * cursor, and _kqmon_box completes --box N=SOURCE.
 */
#include "Completion.h"

#include "Options.h"

namespace {

// Words for compgen -W: names of options or choices, never quoted.
std::string Words(const std::vector<std::string> &words)
{
    // Joined with single blanks and no quoting, so a name holding a blank or a double quote would
    // split or break the compgen -W list.
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

} // namespace

std::string BashCompletion()
{
    std::vector<std::string> names;
    std::string cases;
    for (const OptionInfo &o : OptionList()) {
        names.push_back(o.name);
        if (o.shortName)
            names.push_back(o.shortName);
        // An option without a value gets no case arm; a word after it falls to the default arm,
        // which offers option names.
        if (!o.argument)
            continue;
        std::string action;
        switch (o.completion) {
        case Completion::Choices: {
            std::vector<std::string> choices;
            for (const OptionChoice &c : o.choices())
                choices.push_back(c.name);
            action = "COMPREPLY=($(compgen -W \"" + Words(choices) + "\" -- \"$value\"))";
            break;
        }
        case Completion::Folder:
            action = "COMPREPLY=($(compgen -d -- \"$value\")); compopt -o filenames";
            break;
        case Completion::File:
            action = "COMPREPLY=($(compgen -f -- \"$value\")); compopt -o filenames";
            break;
        case Completion::Box:
            action = "_kqmon_box";
            break;
        // An empty reply: bash offers nothing for free text.
        case Completion::None:
        case Completion::Text:
            action = "COMPREPLY=()";
            break;
        }
        // One arm per option, such as "    --baud) COMPREPLY=(...) ;;", placed between the fixed
        // parts of the case statement below.
        cases += "    " + std::string(o.name) + ") " + action + " ;;\n";
    }
    return R"(# bash completion for kqmon, made from kqmon's table of options.

# --box N=SOURCE: a box number, then a serial port, a file or - for standard
# input.
_kqmon_box()
{
    if [[ $value != [0-4]=* ]]; then
        COMPREPLY=($(compgen -W "0= 1= 2= 3= 4=" -- "$value"))
        compopt -o nospace
        return
    fi
    local box=${value%%=*}= source=${value#*=} ports
    ports=$("${COMP_WORDS[0]}" --list 2>/dev/null | awk '{ print $1 }')
    COMPREPLY=($(compgen -W "$ports -" -- "$source") $(compgen -f -- "$source"))
    COMPREPLY=("${COMPREPLY[@]/#/$box}")
    compopt -o filenames
}

_kqmon()
{
    # The words up to the cursor, split at blanks only ("--box 0=/dev/x" is
    # two words, however bash splits them).
    local line=${COMP_LINE:0:COMP_POINT} words
    read -ra words <<<"$line"
    [[ $line == *[[:blank:]] ]] && words+=("")
    local cur=${words[${#words[@]}-1]} option= value=
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*} value=${cur#*=}
    elif (( ${#words[@]} > 2 )); then
        option=${words[${#words[@]}-2]} value=$cur
    fi
    case $option in
)" + cases +
           R"(    *)
        COMPREPLY=($(compgen -W ")" +
           Words(names) + R"(" -- "$cur"))
        return ;;
    esac
    # Bash replaces only what follows the last = or : of the value.
    if [[ $value == *[=:]* ]]; then
        local done=${value%"${value##*[=:]}"}
        COMPREPLY=("${COMPREPLY[@]#"$done"}")
    fi
}
complete -F _kqmon kqmon kqmon.exe
)";
}
