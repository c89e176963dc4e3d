#!/usr/bin/env python3
"""usage: shipped_docs_test.py CASE BUILD_DIR SOURCE_DIR

The documentation as users get it, from the korvun of BUILD_DIR installed as its
package installs it (`cmake --install --component korvun`; the release tarball holds
the same README.md, CHANGELOG.md and docs/ side by side, with LICENSE and the manual
page besides):
  links_resolve            every relative link of every shipped Markdown page names a
                           file that is shipped beside it, inside the documentation
                           folder, and each #fragment a heading of its target page
  busybox_tarball_install  the README's tarball install, run as written with
                           BusyBox's applets alone (its install folder moved into a
                           scratch root), puts a korvun that runs in place
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*```")
HEADING = re.compile(r"^#+\s+(.*?)\s*$")


def prose_lines(page):
    """The lines of a Markdown page outside its fenced code blocks."""
    inside = False
    for line in page.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            inside = not inside
        elif not inside:
            yield line


def anchors(page):
    """The fragments that name the headings of a page, as the usual renderers make them:
    lower case, punctuation dropped, each blank a hyphen."""
    return {re.sub(r"[^\w\- ]", "", HEADING.match(line).group(1).replace("`", "")).lower()
            .replace(" ", "-") for line in prose_lines(page) if HEADING.match(line)}


def broken_links(root):
    broken, count = [], 0
    for page in sorted(root.rglob("*.md")):
        for line in prose_lines(page):
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target):
                    continue  # an address, not a file
                count += 1
                path, _, fragment = target.partition("#")
                resolved = (page.parent / path).resolve() if path else page
                where = f"{page.relative_to(root)}: ({target})"
                if not resolved.is_relative_to(root.resolve()) or not resolved.is_file():
                    broken.append(f"{where} names no file shipped beside it")
                elif fragment and fragment not in anchors(resolved):
                    broken.append(f"{where}: {resolved.name} has no heading #{fragment}")
    return broken, count


def installed(build_dir, prefix):
    subprocess.run(["cmake", "--install", build_dir, "--component", "korvun", "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL)
    return pathlib.Path(prefix)


def links_resolve(build_dir, source_dir, work):
    root = installed(build_dir, work / "prefix") / "share" / "doc" / "korvun"
    broken, count = broken_links(root)
    print("\n".join(broken))
    print(f"{count - len(broken)} of {count} relative links resolve in {root}")
    return not broken and count > 0


def readme_tarball_install(source_dir):
    """The shell block after "The tarball, anywhere" in the README."""
    text = (source_dir / "README.md").read_text(encoding="utf-8")
    block = re.search(r"The tarball, anywhere.*?```sh\n(.*?)```", text, re.S)
    if not block:
        sys.exit("README.md: no tarball install block after \"The tarball, anywhere\"")
    return block.group(1)


def busybox_tarball_install(build_dir, source_dir, work):
    korvun = installed(build_dir, work / "prefix") / "bin" / "korvun"
    machine = os.uname().machine
    folder = f"korvun-9.8.7-linux-{machine}"
    with tarfile.open(work / f"{folder}.tar.gz", "w:gz", format=tarfile.GNU_FORMAT) as archive:
        archive.add(korvun, f"{folder}/korvun")
    applets = work / "busybox"
    applets.mkdir()
    busybox = shutil.which("busybox")
    for applet in subprocess.run([busybox, "--list"], capture_output=True, text=True,
                                 check=True).stdout.split():
        (applets / applet).symlink_to(busybox)
    root = work / "root"
    script = readme_tarball_install(source_dir).replace("<version>", "9.8.7")
    script = script.replace("/usr/local/bin", f"{root}/usr/local/bin")
    print(script)
    result = subprocess.run([str(applets / "sh"), "-e", "-c", script], cwd=work,
                            env={"PATH": str(applets)}, capture_output=True, text=True)
    print(result.stdout + result.stderr)
    placed = root / "usr" / "local" / "bin" / "korvun"
    if result.returncode != 0 or not placed.is_file():
        print(f"the install failed ({result.returncode}) or left no {placed}")
        return False
    usage = subprocess.run([str(placed)], capture_output=True, text=True)
    print(f"{placed}: exit status {usage.returncode}\n{usage.stderr[:200]}")
    return placed.read_bytes() == korvun.read_bytes() and "credentials" in usage.stderr


def main():
    case, build_dir, source_dir = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        passed = globals()[case](build_dir, pathlib.Path(source_dir), pathlib.Path(work))
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
