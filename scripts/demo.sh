#!/usr/bin/env bash
# The tool's main job against local services: installs what is missing, builds, starts
# korvun-testbed inside a private network namespace where the real host names point
# at it, runs `korvun credentials get` the way a GitHub Actions job would, shows the
# export lines, evaluates them and shows the variables, then stops the test bed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/testbed-lib.sh

[[ "${1:-}" == --inside ]] || build_and_reenter_in_namespace scripts/demo.sh
build_dir=$2

start_testbed "$build_dir" \
  --credential "TOKEN=tb-$(date +%s)-token" \
  --credential "DB_PASSWORD=it's a \"secret\" \$HOME"
echo "== korvun-testbed"
cat "$TESTBED_LOG"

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
