#!/usr/bin/env bash
# usage: scripts/setup.sh [--arm64]
#
# Installs every Debian package the build, the tests and the local test bed need, the
# JavaScript packages of the tests' second gRPC implementation into
# testing/grpc-js/node_modules (the versions its package.json pins), and gitlab-ci-local
# 4.60.0 into /usr/local, which runs the GitLab template's pipeline in its tests. With
# --arm64 also what the arm64 cross build (scripts/build-arm64.sh) and its tests under
# emulation (scripts/test-arm64.sh) need: the arm64 architecture in dpkg (multiarch),
# Debian's cross compiler, the arm64 builds of the libraries the tool links and
# qemu-user-static. Idempotent: packages already present are left alone, and neither
# apt nor npm is touched at all when nothing is missing.
set -euo pipefail

arm64=false
case "${1:-}" in
  "") ;;
  --arm64) arm64=true ;;
  *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
esac

# The development packages of what the korvun tool links, for each architecture built.
# Named with their architecture: with arm64 added, an unqualified name means both.
tool_libraries=(libprotobuf-dev libnghttp2-dev libssl-dev zlib1g-dev libc-ares-dev
  libboost1.81-dev)
native=$(dpkg --print-architecture)

packages=(
  cmake g++ make pkg-config git
  "${tool_libraries[@]/%/:$native}" protobuf-compiler
  # gRPC's own server and service code, for the test services only.
  "libgrpc++-dev:$native" protobuf-compiler-grpc
  nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev
  openssl ca-certificates iproute2 util-linux tinyproxy dash bash unicode-data
  groff-base man-db curl time dpkg-dev rpm clang libclang-rt-14-dev strace clang-format
  python3 python3-yaml python3-jsonschema diffoscope-minimal openssh-client gawk busybox-static
  rsync
  # The delay line of scripts/bench.sh --delayed (this kernel has no netem).
  vde-switch vde-wirefilter
  # The release's OCI image: inspected, pushed to a registry on loopback and pulled back.
  skopeo docker-registry
)
# Node.js and npm, unless a Node.js with its npm is installed already (a build of
# Node.js from elsewhere brings its own npm, which Debian's npm package would conflict
# with).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  # libnode-dev: the headers node-gyp builds gitlab-ci-local's native module against.
  packages+=(nodejs npm libnode-dev)
fi
if $arm64; then
  packages+=(crossbuild-essential-arm64 qemu-user-static "${tool_libraries[@]/%/:arm64}")
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} > 0)); then
  sudo=()
  if ((EUID != 0)); then
    sudo=(sudo)
  fi
  if $arm64 && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "Adding the arm64 architecture to dpkg" >&2
    "${sudo[@]}" dpkg --add-architecture arm64
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The JavaScript packages of the tests, each folder's as its package.json pins them:
# testing/grpc-js, an edge controller on gRPC's JavaScript implementation, and
# tests/bom-schema, the published JSON schema of the bills of materials (CycloneDX).
# `npm ls` fails when a package is missing or not the version package.json pins. No
# lock file is written: package.json pins the versions.
for folder in testing/grpc-js tests/bom-schema; do
  if ! npm ls --prefix "$(dirname "$0")/../$folder" >/dev/null 2>&1; then
    echo "Installing the JavaScript packages of $folder" >&2
    npm install --prefix "$(dirname "$0")/../$folder" --no-audit --no-fund --no-package-lock \
      --loglevel=error >&2
  fi
done

# gitlab-ci-local: later versions need Node.js 22. Its regular-expression module is
# built here from source, which takes a few minutes.
if [[ $(gitlab-ci-local --version 2>/dev/null) != 4.60.0 ]]; then
  echo "Installing gitlab-ci-local 4.60.0 into /usr/local" >&2
  npm install -g --prefix /usr/local --no-audit --no-fund --loglevel=error \
    gitlab-ci-local@4.60.0 >&2
fi
