#!/usr/bin/env bash
# The tool's main job against local services: installs what is missing, builds, starts
# korvun-testbed inside a private network namespace where the real host names point
# at it, runs `korvun credentials get` the way a GitHub Actions job would, shows the
# export lines, evaluates them and shows the variables, then stops the test bed. The
# export lines and the variables go to standard output; a line per phase, the build's
# progress and the test bed's banner to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/testbed-lib.sh

[[ "${1:-}" == --inside ]] || build_and_reenter_in_namespace scripts/demo.sh
build_dir=$2

progress "starting korvun-testbed"
start_testbed "$build_dir" \
  --credential "TOKEN=tb-$(date +%s)-token" \
  --credential "DB_PASSWORD=it's a \"secret\" \$HOME"
cat "$TESTBED_LOG" >&2

command=("$build_dir/korvun" credentials get
  -client_id urn:korvun:t1:workload:github_idtoken
  -server_workload_host db.example.test -server_workload_port 5432
  -credential_names TOKEN,DB_PASSWORD)
progress "${command[*]}"
lines=$("${command[@]}")
printf '%s\n' "$lines"

progress "exports=\$(korvun …) || exit; eval \"\$exports\""
eval "$lines"
printf 'TOKEN=%s\n' "$TOKEN"
printf 'DB_PASSWORD=%s\n' "$DB_PASSWORD"
progress "stopping korvun-testbed"
