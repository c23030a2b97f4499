#!/usr/bin/env python3
"""The tool's manual page says what its --help says: the same commands, in
the same order, and for each command the same synopses as the usage lines of
'quorvel-riza-tool COMMAND --help'. The help texts in tools/Cmd*.cpp are the
source; an option added to one and not to the other fails here.

    manual_page_test.py QUORVEL_RIZA_TOOL MAN_PAGE.1.in
"""
import re
import shlex
import subprocess
import sys

TOOL_NAME = "quorvel-riza-tool"
# Macros that alternate two fonts between their arguments, with no space.
ALTERNATING = {".BR", ".RB", ".BI", ".IB", ".RI", ".IR"}
SINGLE = {".B", ".I"}


def plain(line):
    """The text a font macro line of the page shows, without fonts."""
    macro, _, rest = line.partition(" ")
    words = shlex.split(rest.replace("\\", "\\\\"), posix=True)
    if macro in ALTERNATING:
        text = "".join(words)
    elif macro in SINGLE:
        text = " ".join(words)
    else:
        text = line
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
    return " ".join(text.split())


def page_synopses(page):
    """[(command, synopsis)] of the COMMANDS section: the line after each .TP."""
    lines = page.splitlines()
    start = lines.index(".SH COMMANDS")
    entries = []
    for i in range(start + 1, len(lines)):
        if lines[i].startswith(".SH "):
            break
        if lines[i] == ".TP":
            synopsis = plain(lines[i + 1])
            entries.append((synopsis.split()[0], synopsis))
    return entries


def run(tool, *args):
    result = subprocess.run([tool, *args], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise SystemExit(f"{TOOL_NAME} {' '.join(args)}: exit {result.returncode}\n{result.stderr}")
    return result.stdout


def help_commands(tool):
    """The command names 'quorvel-riza-tool --help' lists, in its order."""
    text = run(tool, "--help")
    _, _, listing = text.partition("commands:\n")
    names = []
    for line in listing.splitlines():
        if not line.strip():
            break
        names.append(line.split()[0])
    return names


def help_synopses(text):
    """The usage lines of a command's help, continuation lines joined."""
    synopses = []
    for line in text.splitlines():
        if not line.strip():
            if synopses:
                break
            continue
        words = line.split()
        if words[0] == "usage:":
            words = words[1:]
        if words[0] == TOOL_NAME:
            synopses.append(" ".join(words[1:]))
        elif synopses:
            synopses[-1] += " " + " ".join(words)
        else:
            break
    return synopses


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    tool, page_path = sys.argv[1], sys.argv[2]
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    problems = []

    # The SYNOPSIS's first form is the general usage line of --help.
    section = page.split(".SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0]
    first_form = " ".join(plain(l) for l in section.split("\n.br\n")[0].splitlines())
    usage = help_synopses(run(tool, "--help"))
    if not usage or first_form != f"{TOOL_NAME} {usage[0]}":
        problems.append(f"SYNOPSIS {first_form!r}, --help says {usage!r}")

    entries = page_synopses(page)
    page_order = []
    for command, _ in entries:
        if command not in page_order:
            page_order.append(command)
    listed = help_commands(tool)
    if page_order != listed:
        problems.append(f"COMMANDS lists {page_order}, --help lists {listed}")

    for command in listed:
        documented = [s for c, s in entries if c == command]
        # A command with actions (base64 decode|encode) shows its help after
        # an action; one help text covers them all.
        action = documented[0].split()[1] if documented and len(documented[0].split()) > 1 else ""
        args = [command, action, "--help"] if action in ("decode", "encode") else [command, "--help"]
        shown = help_synopses(run(tool, *args))
        if sorted(documented) != sorted(shown):
            problems.append(f"{command}: the page has {documented}, --help has {shown}")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"manual page and --help agree on {len(listed)} commands, {len(entries)} synopses")
    return 0


if __name__ == "__main__":
    sys.exit(main())
