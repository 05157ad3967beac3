#!/usr/bin/env python3
"""Checks that every relative link of the given Markdown pages leads to a file that exists and,
with #anchor, to one of its headings (anchors as the usual renderers make them: lower case,
punctuation dropped, spaces to hyphens). Prints one line per broken link, exits 1 if any.
  check_links.py ROOT PAGE...
"""
import os
import re
import sys

FENCE = re.compile(r"^```.*?^```", re.S | re.M)


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    found = set()
    for title in re.findall(r"^#+ (.*)$", text, re.M):
        found.add(re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-"))
    return found


def broken_links(root, pages):
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = FENCE.sub("", f.read())
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            # Addresses, and what scripts write into the build folder (made, never kept).
            if re.match(r"[a-z]+:", target) or target.startswith("../build/"):
                continue
            path, _, anchor = target.partition("#")
            goal = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            where = os.path.relpath(page, root)
            if not os.path.isfile(goal):
                yield f"{where}: {target}: no such file"
            elif anchor and goal.endswith(".md") and anchor not in anchors(goal):
                yield f"{where}: {target}: no such heading"


def main():
    bad = list(broken_links(sys.argv[1], sys.argv[2:]))
    for line in bad:
        print("FAIL: broken link in " + line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
