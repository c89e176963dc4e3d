#!/usr/bin/env bash
# usage: scripts/test-arm64.sh
#
# Runs a small subset of the tests of the x86-64 build (build/, KORVUN_BUILD_DIR) against
# the arm64 korvun of scripts/build-arm64.sh (build-arm64/, KORVUN_ARM64_BUILD_DIR)
# under qemu-user emulation: the test programs, the test services and the network
# namespaces stay x86-64, and each korvun run goes through qemu-aarch64-static
# (KORVUN_TEST_BINARY, KORVUN_TEST_LAUNCHER; tests/support/process.h). Then checks the
# arm64 binary's bill of materials as the x86-64 build's is checked (tests/sbom_test.py).
# Both builds must be there.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KORVUN_BUILD_DIR:-build}
arm64_binary=$PWD/${KORVUN_ARM64_BUILD_DIR:-build-arm64}/korvun
subset=(
  # Every command-line case: exit status and standard error byte for byte.
  '^Cases/KorvunCliTest\.'
  # A whole run with each identity type: gcp, github, gitlab, terraform.
  '^Types/KorvunE2eIdentityTypeTest\.'
  # A certificate from an untrusted authority, refused by the HTTPS client and by gRPC.
  '^Cases/KorvunE2eFailureTest\.ExitsWithItsStatusAndReportOnly/(identity_provider|controller)_untrusted_ca$'
)
regex=$(IFS='|' && echo "${subset[*]}")

if [[ ! -x $arm64_binary ]]; then
  echo "test-arm64.sh: no $arm64_binary; scripts/build-arm64.sh makes it" >&2
  exit 1
fi

KORVUN_TEST_BINARY=$arm64_binary KORVUN_TEST_LAUNCHER=$(command -v qemu-aarch64-static) \
  ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j"$(nproc)" -R "$regex"
python3 tests/sbom_test.py "${arm64_binary%/korvun}" . arm64
