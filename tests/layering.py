#!/usr/bin/env python3
"""Checks that the launcher's folders include one another one way only.

Each folder below launcher/ is a layer; a file may include headers of its own folder and of the
layers below it, never of a layer above or beside it:

    ui -> session -> client -> install -> net, documents -> base

The program's entry point (launcher/*.cpp) may include anything. Exits 1 and names every include
that goes the wrong way.
"""

import pathlib
import re
import sys

# Which folders each folder may include besides itself.
BELOW = {
    "base": set(),
    "net": {"base"},
    "documents": {"base"},
    "install": {"base", "net", "documents"},
    "client": {"base", "net", "documents", "install"},
    "session": {"base", "net", "documents", "install", "client"},
    "ui": {"base", "net", "documents", "install", "client", "session"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"launcher/([a-z]+)/[^"]+"', re.MULTILINE)


def main():
    launcher = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".") / "launcher"
    wrong = []
    for path in sorted(launcher.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        parts = path.relative_to(launcher).parts
        if len(parts) < 2:
            continue  # the entry point
        folder = parts[0]
        if folder not in BELOW:
            wrong.append(f"{path}: folder '{folder}' has no place in the layers")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included != folder and included not in BELOW[folder]:
                wrong.append(f"{path}: includes launcher/{included}/, above or beside {folder}/")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
