#!/usr/bin/env python3
"""The library sources a set of programs reaches, for the fuzz tree.

   reached.py INCLUDE_DIRS SOURCES ENTRY...   (the first two ;-separated)

Walks the quoted includes from the entries: a header brings the source of
its own name beside it, or, when it has none (a module's one header), every
source beside it that includes it; each source brought is walked in turn.
So a source's functions are declared in the header of its own name.
Prints the sources reached, ;-separated, for CMake; only files among SOURCES
(the build's own targets) are ever printed.
"""
import os
import re
import sys

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    dirs = [d for d in sys.argv[1].split(";") if d]
    sources = {os.path.realpath(s) for s in sys.argv[2].split(";") if s}
    by_dir = {}
    for s in sources:
        by_dir.setdefault(os.path.dirname(s), []).append(s)
    includes_of = {}

    def includes(path):
        if path not in includes_of:
            with open(path, encoding="utf-8", errors="replace") as f:
                names = include.findall(f.read())
            found = []
            for name in names:
                for base in [os.path.dirname(path)] + dirs:
                    candidate = os.path.realpath(os.path.join(base, name))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            includes_of[path] = found
        return includes_of[path]

    reached, seen, todo = set(), set(), [os.path.realpath(e) for e in sys.argv[3:]]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        for header in includes(path):
            todo.append(header)
            own = os.path.splitext(header)[0] + ".cpp"
            if own in sources:
                brought = [own]
            else:
                brought = [s for s in by_dir.get(os.path.dirname(header), []) if header in includes(s)]
            for s in brought:
                if s not in reached:
                    reached.add(s)
                    todo.append(s)
    print(";".join(sorted(reached)), end="")


main()
