#!/usr/bin/env bash
# usage: scripts/test.sh [--sanitizers]
#
# Installs what is missing, checks the C++ formatting (scripts/check-format.sh: a file
# clang-format would change fails the run before anything is built), builds everything
# and runs every test, then checks that the x86-64 release files come out byte for byte
# the same from a second build of HEAD elsewhere (scripts/check-reproducible.sh), then
# runs each fuzz target briefly on its corpus (KORVUN_FUZZ_SECONDS each, default 12),
# then cross-builds the arm64 korvun
# (scripts/build-arm64.sh, which installs the arm64 packages) and runs a subset of the
# tests against it under qemu-user (scripts/test-arm64.sh). With --sanitizers (as CI
# runs it) the whole suite then runs a second time, built in build-asan/ with
# AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer: a memory error,
# undefined behaviour or leak fails the test in which it happens. Each part reports how
# long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizers=false
case "${1:-}" in
  "") ;;
  --sanitizers) sanitizers=true ;;
  *) echo "usage: $0 [--sanitizers]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
jobs=$(nproc)

started=$SECONDS
bash scripts/check-format.sh
echo "test.sh: format check took $((SECONDS - started)) s"

started=$SECONDS
build_dir=${KORVUN_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs"
echo "test.sh: build and tests took $((SECONDS - started)) s"

started=$SECONDS
bash scripts/check-reproducible.sh
echo "test.sh: reproducibility check took $((SECONDS - started)) s"

started=$SECONDS
bash scripts/fuzz.sh "${KORVUN_FUZZ_SECONDS:-12}"
echo "test.sh: fuzz build and runs took $((SECONDS - started)) s"

started=$SECONDS
bash scripts/build-arm64.sh
bash scripts/test-arm64.sh
echo "test.sh: arm64 build and emulated tests took $((SECONDS - started)) s"

if ! $sanitizers; then
  exit 0
fi

started=$SECONDS
# g++ 12 reports "may be used uninitialized" inside Boost.Beast's parser and std::regex
# only when the sanitizers instrument them: false alarms in headers the project does
# not own, so that check is left to the plain build.
sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -Wno-maybe-uninitialized"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null
# Test discovery runs the test programs while building: they run sanitized already.
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake --build build-asan -j"$jobs"
# The binary's link, its bill of materials, its packages and an installed library's
# users are checked in the plain build; a sanitized binary needs the sanitizer runtimes
# by design. The archive's names too: AddressSanitizer adds an external
# __odr_asan.<name> marker per global. The release image and the shipped documentation
# are checked in the plain build too: they check how the binary is packaged, and its
# runs are the other tests' work.
ctest --test-dir build-asan --output-on-failure -j"$jobs" \
  -E '^(PortableBinary|BillOfMaterials|Packages|Consumer|MinimalBuilds|Archive|Image|ShippedDocs)[.]'
echo "test.sh: sanitizer build and tests took $((SECONDS - started)) s"
