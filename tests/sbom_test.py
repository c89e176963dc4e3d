#!/usr/bin/env python3
"""usage: sbom_test.py BUILD_DIR SOURCE_DIR [ARCHITECTURE]

Checks the bill of materials scripts/sbom.py writes for the korvun built in BUILD_DIR
for the Debian ARCHITECTURE (default: this machine's), from its link map
(BUILD_DIR/korvun.map): it is valid CycloneDX 1.5 by the format's
published JSON schema (from the npm package @cyclonedx/cyclonedx-library, which
scripts/setup.sh installs in tests/bom-schema), names korvun with the binary's checksum, and lists a
component for every archive the link took a member from, each with its Debian package,
licence and static linkage; and the korvun-dev document (--archive) for the build's
library archive, valid too, with one built-against component per package named. Then
the cases in which the script must refuse: a linked
file no package owns, a package whose licence is unknown, a map of no static link;
and the schema check itself refuses a document that breaks the format.
"""

import copy
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import warnings

import jsonschema

BUILD_DIR, SOURCE_DIR = sys.argv[1:3]
BINARY = os.path.join(BUILD_DIR, "korvun")
MAP = BINARY + ".map"


def output_of(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()


ARCHITECTURE = sys.argv[3] if len(sys.argv) > 3 else output_of("dpkg", "--print-architecture")
MULTIARCH = output_of("dpkg-architecture", "-qDEB_HOST_MULTIARCH")
failures = []


def check(what, condition):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


def run_sbom(map_path):
    """sbom.py's status, standard output and error for map_path and the built binary."""
    result = subprocess.run(
        [sys.executable, os.path.join(SOURCE_DIR, "scripts", "sbom.py"), "--map", map_path,
         "--build-dir", BUILD_DIR, "--binary", BINARY, "--version", "9.8.7",
         "--architecture", ARCHITECTURE],
        capture_output=True, text=True, env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    return result.returncode, result.stdout, result.stderr


def schema_validator():
    """A validator of CycloneDX 1.5, its references to the SPDX licence list and JSF
    signatures resolved to the package's own files."""
    folder = os.path.join(SOURCE_DIR, "tests", "bom-schema", "node_modules", "@cyclonedx",
                          "cyclonedx-library", "res", "schema")
    schemas = {}
    for name in ("bom-1.5", "spdx", "jsf-0.82"):
        with open(os.path.join(folder, f"{name}.SNAPSHOT.schema.json"), encoding="utf-8") as file:
            schemas[f"{name}.SNAPSHOT.schema.json"] = json.load(file)
    bom = schemas["bom-1.5.SNAPSHOT.schema.json"]
    base = bom["$id"].rsplit("/", 1)[0]
    store = {f"{base}/{name}": schema for name, schema in schemas.items()}
    # RefResolver is what Debian 12's jsonschema offers; later versions still take it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(bom, store=store)
    return jsonschema.Draft7Validator(bom, resolver=resolver)


def schema_errors(validator, document):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return [error.message for error in validator.iter_errors(document)]


def archives_in_map():
    """The system archives the map says members were taken from (read independently of
    sbom.py: every line that starts with an absolute path to a .a and a member)."""
    with open(MAP, encoding="utf-8", errors="replace") as lines:
        return {os.path.realpath(match.group(1)) for match in
                (re.match(r"^(/\S+\.a)\(", line) for line in lines) if match}


def linked_files(component):
    return {p["value"] for p in component.get("properties", []) if p["name"] == "korvun:linked-file"}


def check_the_document(validator):
    status, output, error = run_sbom(MAP)
    check(f"sbom.py succeeds ({error.strip()})", status == 0)
    if status != 0:
        return
    document = json.loads(output)
    errors = schema_errors(validator, document)
    check(f"the document is valid CycloneDX 1.5: {errors[:3]}", not errors)

    korvun = document["metadata"]["component"]
    with open(BINARY, "rb") as binary:
        checksum = hashlib.sha256(binary.read()).hexdigest()
    check("korvun carries its version", korvun["name"] == "korvun" and korvun["version"] == "9.8.7")
    check("korvun carries the binary's SHA-256",
          korvun["hashes"] == [{"alg": "SHA-256", "content": checksum}])

    components = document["components"]
    listed = set().union(*(linked_files(component) for component in components))
    missing = archives_in_map() - listed
    check(f"every archive in the map is listed (missing: {sorted(missing)})", not missing)
    basenames = {os.path.basename(path) for path in listed}
    for archive in ("libc.a", "libstdc++.a", "libssl.a"):
        check(f"{archive} is listed", archive in basenames)
    for component in components:
        properties = {p["name"]: p["value"] for p in component["properties"]}
        what = component["bom-ref"]
        check(f"{what} is statically linked", properties.get("korvun:linkage") == "static")
        check(f"{what} names its Debian package and version",
              properties.get("korvun:debian-package", "").rpartition(":")[2] in (ARCHITECTURE, "all")
              and component["version"] in properties.get("korvun:debian-version", ""))
        check(f"{what} has a licence", len(component["licenses"]) == 1)
        check(f"{what} has a Debian package URL", component["purl"].startswith("pkg:deb/debian/"))
    check("korvun depends on every component",
          document["dependencies"] == [{"ref": "korvun",
                                        "dependsOn": [c["bom-ref"] for c in components]}])
    check("one build gives one document", run_sbom(MAP)[1] == output)

    spoiled = copy.deepcopy(document)
    spoiled["components"][0]["licenses"] = [{"license": {"id": "Not-A-Licence"}}]
    check("the schema check refuses an unknown licence id", schema_errors(validator, spoiled))
    del spoiled["bomFormat"]
    check("the schema check refuses a document without bomFormat", schema_errors(validator, spoiled))


def check_the_library_document(validator):
    archive = os.path.join(BUILD_DIR, "edge", "libkorvun-edge.a")
    packages = [f"libprotobuf-dev:{ARCHITECTURE}", f"libssl-dev:{ARCHITECTURE}"]
    result = subprocess.run(
        [sys.executable, os.path.join(SOURCE_DIR, "scripts", "sbom.py"), "--archive", archive,
         "--depends", *packages, "--version", "9.8.7", "--architecture", ARCHITECTURE],
        capture_output=True, text=True, env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    check(f"sbom.py --archive succeeds ({result.stderr.strip()})", result.returncode == 0)
    if result.returncode != 0:
        return
    document = json.loads(result.stdout)
    errors = schema_errors(validator, document)
    check(f"the korvun-dev document is valid CycloneDX 1.5: {errors[:3]}", not errors)
    library = document["metadata"]["component"]
    with open(archive, "rb") as file:
        checksum = hashlib.sha256(file.read()).hexdigest()
    check("korvun-dev carries the archive's SHA-256",
          library["name"] == "korvun-dev" and library["type"] == "library"
          and library["hashes"] == [{"alg": "SHA-256", "content": checksum}])
    listed = [{p["name"]: p["value"] for p in c["properties"]} for c in document["components"]]
    check("korvun-dev lists each package it was built against",
          sorted(p["korvun:debian-package"] for p in listed) == packages
          and all(p["korvun:linkage"] == "built-against" for p in listed))


# Maps of links the script must refuse, each with the text its failure must show.
REFUSED_MAPS = [
    ("a linked file no package owns",
     "Archive member included to satisfy reference by file (symbol)\n\n"
     "/opt/nowhere/libmystery.a(mystery.o)\n                              main.o (mystery)\n",
     "no Debian package owns /opt/nowhere/libmystery.a"),
    ("a package whose licence is not in the table",
     "Archive member included to satisfy reference by file (symbol)\n\n"
     f"/usr/lib/{MULTIARCH}/libgtest.a(gtest-all.cc.o)\n                              main.o (testing)\n",
     "no licence known for the Debian source package googletest"),
    ("a map of no static link", "Memory Configuration\n\n", "names no archive member or object file"),
]


def check_the_refusals():
    with tempfile.TemporaryDirectory() as folder:
        for what, text, message in REFUSED_MAPS:
            path = os.path.join(folder, "refused.map")
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
            status, output, error = run_sbom(path)
            check(f"{what}: sbom.py fails ({status})", status != 0 and not output)
            check(f"{what}: it says why ({error.strip()})", message in error)


validator = schema_validator()
check_the_document(validator)
check_the_library_document(validator)
check_the_refusals()
if failures:
    sys.exit(f"{len(failures)} check(s) failed")
print("all checks passed")
