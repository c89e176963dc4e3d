#!/usr/bin/env python3
"""usage: oci-image.py --out FILE --version VERSION --revision COMMIT --source URL
                    --image ARCH BINARY BOM [--image ARCH BINARY BOM ...]

Writes FILE, an OCI image layout in a tar archive (what `skopeo copy oci-archive:FILE`
reads), holding one image per --image for linux/ARCH (amd64, arm64) and an image index
of them, named VERSION in the layout's index.json (with the characters a tag cannot
hold, such as "~" and "+", written as "-"). Each image is built from nothing: one
layer with the static korvun BINARY at /korvun, its entrypoint, LICENSE at /LICENSE and
the binary's bill of materials BOM at /korvun.cdx.json. The index, each manifest and
each configuration carry the org.opencontainers.image.* annotations version, revision
(COMMIT), source (URL), licenses and created.

The same inputs give the same bytes: SOURCE_DATE_EPOCH is every file's time and the
images' creation time, owners are 0, members are sorted, gzip writes no name or time,
and JSON is written with sorted keys and no blanks.
"""

import argparse
import datetime
import gzip
import hashlib
import io
import json
import os
import pathlib
import re
import sys
import tarfile

INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"
CONFIG = "application/vnd.oci.image.config.v1+json"
LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"
LICENCE_FILE = pathlib.Path(__file__).resolve().parent.parent / "LICENSE"


def epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        sys.exit("oci-image.py: SOURCE_DATE_EPOCH is not set: it is the images' time")
    return int(value)


def tar_bytes(members, mtime):
    """A tar archive of members (name, bytes, mode) in name order, owned by 0, with an
    entry for each folder they lie in."""
    folders = {str(parent) + "/" for name, _, _ in members
               for parent in pathlib.PurePosixPath(name).parents if str(parent) != "."}
    entries = sorted(members + [(folder, None, 0o755) for folder in folders])
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime = mode, mtime
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if data is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def json_bytes(document):
    return json.dumps(document, sort_keys=True, separators=(",", ":")).encode()


class Layout:
    """The blobs of an image layout, by digest."""

    def __init__(self):
        self.blobs = {}

    def add(self, media_type, data, **extra):
        digest = hashlib.sha256(data).hexdigest()
        self.blobs[digest] = data
        return {"mediaType": media_type, "digest": f"sha256:{digest}", "size": len(data), **extra}


def image(layout, architecture, binary, bom, annotations, mtime):
    """Adds the image of one architecture; returns its manifest's descriptor."""
    files = tar_bytes([("korvun", binary.read_bytes(), 0o755),
                       ("LICENSE", LICENCE_FILE.read_bytes(), 0o644),
                       ("korvun.cdx.json", bom.read_bytes(), 0o644)], mtime)
    layer = layout.add(LAYER, gzip.compress(files, compresslevel=9, mtime=0))
    config = layout.add(CONFIG, json_bytes({
        "architecture": architecture,
        "os": "linux",
        "created": annotations["org.opencontainers.image.created"],
        "config": {"Entrypoint": ["/korvun"], "Labels": annotations},
        "rootfs": {"type": "layers",
                   "diff_ids": [f"sha256:{hashlib.sha256(files).hexdigest()}"]},
    }))
    manifest = layout.add(MANIFEST, json_bytes({
        "schemaVersion": 2, "mediaType": MANIFEST, "config": config, "layers": [layer],
        "annotations": annotations,
    }))
    return {**manifest, "platform": {"architecture": architecture, "os": "linux"}}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[3])
    for option in ("--out", "--version", "--revision", "--source"):
        parser.add_argument(option, required=True)
    parser.add_argument("--image", nargs=3, action="append", required=True,
                        metavar=("ARCH", "BINARY", "BOM"))
    args = parser.parse_args()
    mtime = epoch()
    created = datetime.datetime.fromtimestamp(mtime, datetime.timezone.utc)
    annotations = {
        "org.opencontainers.image.created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "org.opencontainers.image.licenses": "Apache-2.0",
        "org.opencontainers.image.revision": args.revision,
        "org.opencontainers.image.source": args.source,
        "org.opencontainers.image.title": "korvun",
        "org.opencontainers.image.version": args.version,
    }
    layout = Layout()
    manifests = [image(layout, architecture, pathlib.Path(binary), pathlib.Path(bom),
                       annotations, mtime)
                 for architecture, binary, bom in sorted(args.image)]
    index = layout.add(INDEX, json_bytes({
        "schemaVersion": 2, "mediaType": INDEX, "manifests": manifests,
        "annotations": annotations,
    }))
    tag = re.sub(r"[^A-Za-z0-9_.-]", "-", args.version)
    top = {"schemaVersion": 2, "mediaType": INDEX, "manifests": [
        {**index, "annotations": {"org.opencontainers.image.ref.name": tag}}]}
    members = [("oci-layout", json_bytes({"imageLayoutVersion": "1.0.0"}), 0o644),
               ("index.json", json_bytes(top), 0o644)]
    members += [(f"blobs/sha256/{digest}", data, 0o644) for digest, data in layout.blobs.items()]
    pathlib.Path(args.out).write_bytes(tar_bytes(members, mtime))


if __name__ == "__main__":
    main()
