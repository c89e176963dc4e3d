#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own (build-fuzz, or
# KORVUN_FUZZ_BUILD_DIR), then runs each target for SECONDS on its seed corpus, one
# after another, and prints its executions per second and in all. New inputs go to a
# scratch corpus in the build directory, never into the checked-in seeds. An input
# that breaks a target is kept as <build dir>/artifacts/<target>-crash-… and makes the
# script fail once every target has run.
#   usage: scripts/fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
bash scripts/setup.sh
build_dir=${KORVUN_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DBUILD_TESTING=OFF -DKORVUN_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target fuzz_targets

# Every target the fuzz build declares, with the dictionary it uses, if any.
mapfile -t targets <"$build_dir/fuzz/targets.txt"

export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$build_dir/artifacts"
failed=()
for entry in "${targets[@]}"; do
  read -r target dict <<<"$entry"
  scratch="$build_dir/corpus/$target"
  mkdir -p "$scratch"
  log="$build_dir/artifacts/$target.log"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$build_dir/artifacts/$target-")
  [[ -n "$dict" ]] && options+=(-dict="fuzz/$dict")
  if "$build_dir/fuzz/fuzz_$target" "${options[@]}" "$scratch" "fuzz/corpus/$target" \
      >"$log" 2>&1; then
    outcome=ok
  else
    outcome="FAILED (see $log)"
    failed+=("$target")
  fi
  awk -v target="$target" -v outcome="$outcome" '
    /^stat::number_of_executed_units:/ { runs = $2 }
    /^stat::average_exec_per_sec:/ { rate = $2 }
    END { printf "%-22s %10d execs/s %12d execs   %s\n", target, rate, runs, outcome }' "$log"
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
