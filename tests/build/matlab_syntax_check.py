#!/usr/bin/env python3
"""Fails on Octave-only syntax in m-files that MATLAB must read too.

MATLAB parses a whole file before it runs any of it, so one Octave-only
construct, even in a branch that only Octave takes, makes the file unusable
there. Strings and comments are left out of the check; what remains must not
hold a name starting with "_", "#" or "!" (comments and negation), double-
quoted strings, ++ and += style operators, "**" or Octave's end keywords.

    matlab_syntax_check.py FILE...
"""
import re
import sys

FORBIDDEN = [
    (re.compile(r"(?<![\w.])_\w*"), 'a name starting with "_"'),
    (re.compile(r"#"), '"#"'),
    (re.compile(r"!"), '"!"'),
    (re.compile(r'"'), "a double-quoted string"),
    (re.compile(r"\+\+|--|[-+*/]="), "an Octave assignment operator"),
    (re.compile(r"\*\*"), '"**"'),
    (re.compile(r"\b(endif|endfor|endwhile|endfunction|endswitch|end_try_catch|"
                r"unwind_protect|end_unwind_protect|until)\b"), "an Octave keyword"),
]


def code_of(line):
    """The line without its comment and with every string emptied."""
    out = []
    i = 0
    while i < len(line):
        c = line[i]
        if c == "%":
            break
        if line.startswith("...", i):
            break
        if c == "'":
            # A quote right after a name, a closing bracket, a dot or
            # another quote is the transpose operator; otherwise a string.
            prev = line[i - 1] if i > 0 else " "
            if re.match(r"[\w)\]}.']", prev):
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < len(line):
                if line[j] == "'":
                    if j + 1 < len(line) and line[j + 1] == "'":
                        j += 2
                        continue
                    break
                j += 1
            out.append("''")
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def main(files):
    bad = 0
    for name in files:
        with open(name, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                code = code_of(line.rstrip("\n"))
                for pattern, what in FORBIDDEN:
                    if pattern.search(code):
                        print(f"{name}:{number}: {what}: {line.strip()}")
                        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
