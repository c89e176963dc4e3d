#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local test bed need.
# Idempotent: packages already present are left alone, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config git
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libboost1.81-dev libssl-dev zlib1g-dev libc-ares-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev
  openssl ca-certificates iproute2 util-linux tinyproxy dash bash unicode-data
  groff-base man-db curl time dpkg-dev clang libclang-rt-14-dev
  libc-ares-dev strace
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
