#!/usr/bin/env bash
# Prints how long a whole korvun run takes and how much memory it peaks at, against
# korvun-testbed in a private network namespace: a GitHub Actions-style run (token
# service, token exchange, credentials call) and a start-up that ends at the first
# check (no network). Figures only; nothing here passes or fails on them.
#   usage: scripts/bench.sh [RUNS]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" != --inside ]]; then
  bash scripts/setup.sh
  build_dir=${KORVUN_BUILD_DIR:-build}
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target korvun korvun-testbed >/dev/null
  exec scripts/netns-run.sh bash scripts/bench.sh --inside "$build_dir" "${1:-20}"
fi

build_dir=$2
runs=$3
state=$(mktemp -d)
testbed_pid=
cleanup() {
  [[ -z "$testbed_pid" ]] || { kill "$testbed_pid" 2>/dev/null; wait "$testbed_pid" 2>/dev/null; } || true
  rm -rf "$state"
}
trap cleanup EXIT

"$build_dir/korvun-testbed" --env-file "$state/env" >"$state/testbed.log" 2>&1 &
testbed_pid=$!
for _ in $(seq 100); do [[ -f "$state/env" ]] && break; sleep 0.1; done
# shellcheck disable=SC1091
source "$state/env"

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
