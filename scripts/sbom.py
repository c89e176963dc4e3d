#!/usr/bin/env python3
"""usage: sbom.py --map MAP --build-dir DIR --binary FILE --version VERSION --architecture ARCH
       sbom.py --archive FILE --depends PACKAGE... --version VERSION --architecture ARCH

Prints the bill of materials of a statically linked korvun binary as CycloneDX 1.5 JSON:
korvun itself (VERSION, the SHA-256 of FILE, Apache-2.0) and one component per Debian
package whose files the link put into it, with the package's name, architecture and
version, the upstream version, the licence as an SPDX expression and the relation
("korvun:linkage" static).

What the link used comes from its map (MAP, ld's -Map output): each archive a member
was taken from and each object file loaded whole, except the project's own under the
build folder DIR. Each is mapped to its package with `dpkg -S` and described with
`dpkg-query`; ARCH is the Debian architecture of the binary (amd64, arm64). So a new
library in the link shows up here by itself; a file no package owns, or a package
whose source is missing from LICENCES, fails the script. SOURCE_DATE_EPOCH is the
document's time, so that one build gives one document.

With --archive, the bill of materials of the korvun-dev package instead: korvun-dev
(VERSION, the SHA-256 of the library archive FILE) and one component per development
package it Depends on (PACKAGE, as dpkg names it), with "korvun:linkage" built-against:
the archive was compiled against that package's headers, and a program that links the
archive links that package's library.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid

# The licence of what each Debian source package puts into a static link, as an SPDX
# expression. Debian's copyright files are not all machine-readable (glibc's and
# gcc's are not), so the licence cannot be read from them.
LICENCES = {
    "c-ares": "MIT",
    "cross-toolchain-base": "LGPL-2.1-or-later",  # glibc for cross builds
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-12-cross": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "glibc": "LGPL-2.1-or-later",
    "nghttp2": "MIT",
    "openssl": "Apache-2.0",
    "protobuf": "BSD-3-Clause",
    "zlib": "Zlib",
}

ARCHIVE_MEMBER = re.compile(r"^(\S+\.a)\(")
LOADED_OBJECT = re.compile(r"^LOAD (\S+\.o)$")


def fail(message):
    sys.exit(f"sbom.py: {message}")


def linked_files(map_path, build_dir):
    """The files outside build_dir that the link took code from, as absolute paths."""
    base = os.path.abspath(build_dir)  # where the link ran
    own = os.path.realpath(build_dir) + os.sep
    files = set()
    in_members = False
    with open(map_path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("Archive member included"):
                in_members = True
                continue
            if in_members and line and not line[0].isspace() and not ARCHIVE_MEMBER.match(line):
                in_members = False
            match = (ARCHIVE_MEMBER.match(line) if in_members else None) or LOADED_OBJECT.match(line)
            if match:
                path = os.path.realpath(os.path.join(base, match.group(1)))
                if not path.startswith(own):
                    files.add(path)
    if not files:
        fail(f"{map_path} names no archive member or object file: not a map of a static link")
    return sorted(files)


def owning_packages(paths):
    """Each path's package, as dpkg names the one that installed it (package:architecture
    for a package of which each architecture may be installed, such as libssl-dev:arm64;
    the bare name otherwise, such as the cross compiler's libc6-dev-arm64-cross)."""
    # A merged-/usr system may have installed a file under /lib.
    candidates = {candidate: path for path in paths
                  for candidate in (path, re.sub(r"^/usr/", "/", path))}
    output = subprocess.run(["dpkg", "-S", *candidates], capture_output=True, text=True).stdout
    owners = {}
    for line in output.splitlines():
        packages, _, owned = line.partition(": ")
        if owned in candidates:
            owners[candidates[owned]] = packages.split(", ")[0]
    for path in paths:
        if path not in owners:
            fail(f"no Debian package owns {path}, which the link used")
    return owners


def package_facts(package):
    fields = ["Package", "Architecture", "Version", "source:Package"]
    output = subprocess.run(
        ["dpkg-query", "-W", "-f", "\t".join(f"${{{field}}}" for field in fields), package],
        capture_output=True, text=True, check=True).stdout
    return dict(zip(fields, output.split("\t")))


def upstream_version(debian_version):
    """The version without epoch, Debian revision and repacking mark: 1:3.0.11-1~deb12u2
    gives 3.0.11, 20220601+dfsg-1+b1 gives 20220601."""
    version = re.sub(r"^[0-9]+:", "", debian_version)
    version = version.rpartition("-")[0] if "-" in version else version
    return re.sub(r"[+.~](dfsg|ds)[0-9]*$", "", version)


def distro():
    fields = {}
    with open("/etc/os-release", encoding="utf-8") as release:
        for line in release:
            name, _, value = line.strip().partition("=")
            fields[name] = value.strip('"')
    return f"{fields.get('ID', 'debian')}-{fields.get('VERSION_ID', 'unknown')}"


def licence(expression):
    if " " in expression:
        return {"expression": expression}
    return {"license": {"id": expression}}


def purl_version(version):
    return urllib.parse.quote(version, safe=".-_~")


def library_component(package, files, distribution, linkage):
    facts = package_facts(package)
    source = facts["source:Package"]
    if source not in LICENCES:
        fail(f"no licence known for the Debian source package {source} (of {package}, "
             f"linked from {', '.join(files)}): add its SPDX expression to LICENCES in "
             "scripts/sbom.py")
    name, architecture, version = facts["Package"], facts["Architecture"], facts["Version"]
    qualifiers = urllib.parse.urlencode(
        {"arch": architecture, "distro": distribution, "upstream": source})
    return {
        "type": "library",
        "bom-ref": f"deb:{name}:{architecture}",
        "name": source,
        "version": upstream_version(version),
        "licenses": [licence(LICENCES[source])],
        "purl": f"pkg:deb/debian/{name}@{purl_version(version)}?{qualifiers}",
        "properties": [
            {"name": "korvun:linkage", "value": linkage},
            {"name": "korvun:debian-package", "value": f"{name}:{architecture}"},
            {"name": "korvun:debian-version", "value": version},
        ] + [{"name": "korvun:linked-file", "value": path} for path in files],
    }


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as binary:
        for block in iter(lambda: binary.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def document_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        fail("SOURCE_DATE_EPOCH is not set: it is the document's time")
    moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def bill_of_materials(args):
    if args.archive:
        name, kind, path, linkage = "korvun-dev", "library", args.archive, "built-against"
        by_package = {package: [] for package in args.depends}
    else:
        name, kind, path, linkage = "korvun", "application", args.binary, "static"
        by_package = {}
        paths = linked_files(args.map, args.build_dir)
        owners = owning_packages(paths)
        for linked in paths:
            by_package.setdefault(owners[linked], []).append(linked)
    distribution = distro()
    libraries = sorted((library_component(package, files, distribution, linkage)
                        for package, files in by_package.items()),
                       key=lambda component: component["bom-ref"])
    checksum = sha256(path)
    korvun = {
        "type": kind,
        "bom-ref": name,
        "name": name,
        "version": args.version,
        "hashes": [{"alg": "SHA-256", "content": checksum}],
        "licenses": [licence("Apache-2.0")],
        "purl": f"pkg:generic/{name}@{purl_version(args.version)}?arch={args.architecture}",
    }
    serial = uuid.uuid5(uuid.NAMESPACE_URL, f"{name}/{args.version}/{args.architecture}/{checksum}")
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{serial}",
        "version": 1,
        "metadata": {"timestamp": document_time(), "component": korvun},
        "components": libraries,
        "dependencies": [{"ref": name,
                          "dependsOn": [library["bom-ref"] for library in libraries]}],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[3])
    for option in ("--version", "--architecture"):
        parser.add_argument(option, required=True)
    parser.add_argument("--archive")
    parser.add_argument("--depends", nargs="+")
    for option in ("--map", "--build-dir", "--binary"):
        parser.add_argument(option)
    args = parser.parse_args()
    if not (args.archive and args.depends) and not (args.map and args.build_dir and args.binary):
        parser.error("give --map, --build-dir and --binary, or --archive and --depends")
    json.dump(bill_of_materials(args), sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
