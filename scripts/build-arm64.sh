#!/usr/bin/env bash
# usage: scripts/build-arm64.sh [CMAKE_ARGS...]
#
# Cross-builds the korvun tool for 64-bit Arm Linux (aarch64) on this x86-64 Debian
# machine in build-arm64/ (KORVUN_ARM64_BUILD_DIR), with Debian's cross compiler and the
# arm64 libraries (cmake/toolchain-aarch64-linux-gnu.cmake), and installs what that
# needs first (scripts/setup.sh --arm64). Only the tool: no test bed, no tests; the
# x86-64 build runs them, against this binary too (scripts/test-arm64.sh). CMAKE_ARGS go
# to the configure step, e.g. -DKORVUN_PRERELEASE= for a release.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --arm64
build_dir=${KORVUN_ARM64_BUILD_DIR:-build-arm64}
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVUN_BUILD_TESTBED=OFF -DBUILD_TESTING=OFF "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
echo "build-arm64.sh: built $build_dir/korvun"
