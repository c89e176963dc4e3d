#!/usr/bin/env bash
# The tool's main job against local services: installs what is missing, builds, starts
# korvun-testbed inside a private network namespace where the real host names point
# at it, runs `korvun credentials get` the way a GitHub Actions job would, shows the
# export lines, evaluates them and shows the variables, then stops the test bed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" != --inside ]]; then
  bash scripts/setup.sh
  build_dir=${KORVUN_BUILD_DIR:-build}
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target korvun korvun-testbed >/dev/null
  exec scripts/netns-run.sh bash scripts/demo.sh --inside "$build_dir"
fi

build_dir=$2
state=$(mktemp -d)
testbed_pid=
cleanup() {
  if [[ -n "$testbed_pid" ]]; then
    kill "$testbed_pid" 2>/dev/null || true
    wait "$testbed_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT

"$build_dir/korvun-testbed" \
  --credential "TOKEN=tb-$(date +%s)-token" \
  --credential "DB_PASSWORD=it's a \"secret\" \$HOME" \
  --env-file "$state/env" >"$state/testbed.log" 2>&1 &
testbed_pid=$!
for _ in $(seq 100); do
  [[ -f "$state/env" ]] && break
  kill -0 "$testbed_pid" 2>/dev/null || { cat "$state/testbed.log" >&2; exit 1; }
  sleep 0.1
done
[[ -f "$state/env" ]] || { echo "korvun-testbed did not start" >&2; exit 1; }

echo "== korvun-testbed"
cat "$state/testbed.log"
# shellcheck disable=SC1091
source "$state/env"

command=("$build_dir/korvun" credentials get
  -client_id urn:korvun:t1:workload:github_idtoken
  -server_workload_host db.example.test -server_workload_port 5432
  -credential_names TOKEN,DB_PASSWORD)
echo
echo "== ${command[*]}"
lines=$("${command[@]}")
printf '%s\n' "$lines"

echo
echo "== eval \"\$(korvun …)\""
eval "$lines"
printf 'TOKEN=%s\n' "$TOKEN"
printf 'DB_PASSWORD=%s\n' "$DB_PASSWORD"
