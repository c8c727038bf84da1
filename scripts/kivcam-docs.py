#!/usr/bin/env python3
"""Generates kivcam's man page and bash completion from its --help texts.

usage: kivcam-docs.py KIVCAM MANPAGE COMPLETION [EMULATOR...]
"""
import os
import re
import subprocess
import sys

# A sanitized build may run here, under an emulator too, where the leak check cannot work (it
# fails the exit of a run that leaked nothing); reading the help needs none of it.
HELP_ENV = dict(os.environ, ASAN_OPTIONS=":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"])))


def help_text(command, *words):
    return subprocess.run(command + list(words) + ["--help"], check=True, capture_output=True,
                          text=True, env=HELP_ENV).stdout


def sections(text):
    """The help's sections: {title: [(term, description)]}, plus its first line."""
    lines = text.splitlines()
    result = {}
    title = None
    for line in lines[1:]:
        if line.endswith(":") and not line.startswith(" "):
            title = line[:-1]
            result[title] = []
        elif title and line.startswith("  ") and line.strip():
            term, _, description = line.strip().partition("  ")
            result[title].append((term.strip(), description.strip()))
    return lines[0] if lines else "", result


def roff(text):
    return text.replace("\\", "\\\\").replace("-", "\\-").replace("'", "\\(aq")


def option_names(term):
    names = []
    for part in term.split(" ")[0].split(","):
        if part.startswith("-"):
            names.append(part)
    return names


def main():
    kivcam = sys.argv[4:] + [sys.argv[1]]
    summary, top = sections(help_text(kivcam))
    commands = [term for term, _ in top.get("Subcommands", [])]
    page = [".TH KIVCAM 1", ".SH NAME", "kivcam \\- " + roff(summary.split(": ", 1)[-1]),
            ".SH SYNOPSIS", ".B kivcam", "COMMAND [OPTIONS] [CONFIG]", ".SH COMMANDS"]
    completion_cases = []
    for command in commands:
        description, own = sections(help_text(kivcam, command))
        page += [".SS " + command, roff(description)]
        words = []
        for title in ("Positionals", "Options"):
            for term, text in own.get(title, []):
                page += [".TP", ".B " + roff(term), roff(text)]
                words += option_names(term)
        completion_cases.append("        %s) opts=\"%s\" ;;" % (command, " ".join(words)))
    page += [".SH EXIT STATUS",
             "0 ok; 1 findings, lost buffers or failed scenarios; 2 usage or setup errors; "
             "130 after SIGINT, 143 after SIGTERM."]
    with open(sys.argv[2], "w") as out:
        out.write("\n".join(page) + "\n")
    completion = """# bash completion for kivcam (generated from its --help)
_kivcam() {
    local cur=${COMP_WORDS[COMP_CWORD]} opts
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "%s --help --version" -- "$cur"))
        return
    fi
    case ${COMP_WORDS[1]} in
%s
        *) opts="" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _kivcam kivcam
""" % (" ".join(commands), "\n".join(completion_cases))
    with open(sys.argv[3], "w") as out:
        out.write(completion)


if __name__ == "__main__":
    main()
