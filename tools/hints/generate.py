#!/usr/bin/env python3
"""Writes launcher/hints.json, the launcher's built-in hint document, from hints.txt.

hints.txt holds one block per hint, blocks separated by blank lines:

    [icon] Title
    First paragraph of the hint.
    Second paragraph (optional).

"icon" names cdn/images/hints/<icon>.png. "**text**" becomes bold. Lines starting with "#"
are comments. Run with --check to only verify that launcher/hints.json is up to date.
"""

import argparse
import html
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCE = Path(__file__).resolve().parent / "hints.txt"
OUTPUT = ROOT / "launcher" / "hints.json"
IMAGES = ROOT / "cdn" / "images" / "hints"
IMAGE_URL = "/images/hints/{}.png"

# The news panel is 542 x 110 pixels with an 80-pixel image: longer texts would scroll.
MAX_TEXT_CHARS = 300
MIN_HINTS = 200

HEADER = re.compile(r"^\[(?P<icon>[a-z0-9-]+)\]\s+(?P<title>\S.*)$")
BOLD = re.compile(r"\*\*(.+?)\*\*")


class HintError(Exception):
    pass


def read_blocks(text):
    block, start = [], 0
    for number, line in enumerate(text.splitlines(), 1):
        line = line.rstrip()
        if line.startswith("#"):
            continue
        if not line:
            if block:
                yield start, block
            block = []
            continue
        if not block:
            start = number
        block.append(line)
    if block:
        yield start, block


def paragraph_html(text):
    return "<p>" + BOLD.sub(r"<b>\1</b>", html.escape(text, quote=False)) + "</p>"


def rich_text(icon, paragraphs):
    image = ('<p><img src="{}" width="80" height="80"></p>').format(IMAGE_URL.format(icon))
    return ('<table cellspacing="0" cellpadding="0"><tr>'
            '<td width="92" valign="middle">' + image + "</td>"
            '<td valign="middle">' + "".join(paragraph_html(p) for p in paragraphs) + "</td>"
            "</tr></table>")


def parse(text):
    hints, titles, bodies = [], {}, {}
    for line_number, block in read_blocks(text):
        where = "hints.txt:{}".format(line_number)
        header = HEADER.match(block[0])
        if not header:
            raise HintError(where + ": expected '[icon] Title', got " + repr(block[0]))
        icon, title = header["icon"], header["title"].strip()
        paragraphs = [p.strip() for p in block[1:]]
        if not paragraphs:
            raise HintError(where + ": '" + title + "' has no text")
        if not (IMAGES / (icon + ".png")).is_file():
            raise HintError(where + ": no image " + icon + ".png in " + str(IMAGES))
        if title in titles:
            raise HintError(where + ": title '" + title + "' already used at line "
                            + str(titles[title]))
        plain = " ".join(BOLD.sub(r"\1", p) for p in paragraphs)
        if len(plain) > MAX_TEXT_CHARS:
            raise HintError("{}: '{}' is {} characters, at most {} fit the panel".format(
                where, title, len(plain), MAX_TEXT_CHARS))
        if plain.lower() in bodies:
            raise HintError(where + ": same text as line " + str(bodies[plain.lower()]))
        titles[title] = line_number
        bodies[plain.lower()] = line_number
        hints.append({"title": title, "richText": rich_text(icon, paragraphs)})
    if len(hints) < MIN_HINTS:
        raise HintError("only {} hints, at least {} wanted".format(len(hints), MIN_HINTS))
    return hints


def render(hints):
    lines = [json.dumps(h, ensure_ascii=False, separators=(", ", ": ")) for h in hints]
    return "[\n" + ",\n".join(lines) + "\n]\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="fail when launcher/hints.json differs from what hints.txt gives")
    args = parser.parse_args()
    try:
        document = render(parse(SOURCE.read_text(encoding="utf-8")))
    except HintError as error:
        print("hints: " + str(error), file=sys.stderr)
        return 1
    if args.check:
        current = OUTPUT.read_text(encoding="utf-8") if OUTPUT.exists() else ""
        if current != document:
            print("hints: launcher/hints.json is out of date; run tools/hints/generate.py",
                  file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(document, encoding="utf-8")
    print("hints: wrote {} hints to {}".format(document.count('"title"'), OUTPUT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
