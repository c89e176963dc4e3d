#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then runs each fuzz
# target briefly on its corpus (KORVUN_FUZZ_SECONDS each, default 12).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir=${KORVUN_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
bash scripts/fuzz.sh "${KORVUN_FUZZ_SECONDS:-12}"
