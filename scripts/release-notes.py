#!/usr/bin/env python3
"""usage: release-notes.py CHANGELOG VERSION

Prints the section of CHANGELOG (Markdown, one "## " heading per version) that
describes the package version VERSION: the one headed with VERSION for a release, the
one headed "Unreleased" for a development build (a version with "~", such as
0.1.0~dev.67+g1a2b3c4). Fails when there is no such section, so that no release goes
out without its notes.
"""

import re
import sys

HEADING = re.compile(r"## \[?([^\]\s]*)")


def section(changelog, heading):
    """The lines from the "## " heading whose first word is `heading` to the next one."""
    lines = []
    inside = False
    for line in changelog.splitlines(keepends=True):
        if line.startswith("## "):
            inside = HEADING.match(line).group(1) == heading
        if inside:
            lines.append(line)
    return "".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.splitlines()[0])
    path, version = sys.argv[1:]
    heading = "Unreleased" if "~" in version else version
    with open(path, encoding="utf-8") as changelog:
        notes = section(changelog.read(), heading)
    if not notes:
        sys.exit(f"release-notes.py: {path} has no section \"## {heading}\" for korvun {version}")
    body = notes.split("\n", 1)[1].lstrip("\n")
    sys.stdout.write(f"# korvun {version}\n\n{body}")


if __name__ == "__main__":
    main()
