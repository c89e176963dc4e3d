#!/usr/bin/env bash
# Prints how long a whole korvun run takes and how much memory it peaks at, against
# korvun-testbed in a private network namespace: a GitHub Actions-style run (token
# service, token exchange, credentials call) and a start-up that ends at the first
# check (no network); then how long the JSON readers take over 4 MiB documents, which
# grows linearly with their size. Figures only; nothing here passes or fails on them.
#   usage: scripts/bench.sh [RUNS]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/testbed-lib.sh

[[ "${1:-}" == --inside ]] || build_and_reenter_in_namespace scripts/bench.sh "${1:-20}"
build_dir=$2
runs=$3
start_testbed "$build_dir"

# Runs the command RUNS times; prints the median and worst wall time and the largest
# peak resident set.
measure() {
  local label=$1
  shift
  local times=() peak=0
  for _ in $(seq "$runs"); do
    local start end rss
    start=$(date +%s%N)
    rss=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1 || true)
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
    if ((rss > peak)); then peak=$rss; fi
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  printf '%-28s median %6.1f ms   worst %6.1f ms   peak RSS %6d KiB   (%d runs)\n' "$label" \
    "$(echo "$sorted" | sed -n "$(((runs + 1) / 2))p" | awk '{print $1 / 1000}')" \
    "$(echo "$sorted" | tail -n 1 | awk '{print $1 / 1000}')" "$peak" "$runs"
}

measure "parameter check (exit 1)" "$build_dir/korvun" credentials get
measure "github run (exit 0)" "$build_dir/korvun" credentials get \
  -client_id urn:korvun:t1:workload:github_idtoken \
  -server_workload_host db.example.test -server_workload_port 5432
ls -l "$build_dir/korvun" | awk '{printf "binary size %d KiB\n", $5 / 1024}'
cmake --build "$build_dir" -j"$(nproc)" --target json_read_bench >/dev/null
"$build_dir/tests/json_read_bench"
