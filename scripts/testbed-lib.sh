# Sourced by the scripts that run korvun against korvun-testbed.

# Installs what is missing, builds korvun and korvun-testbed, and runs the calling
# script again inside a private network namespace as `SCRIPT --inside BUILD_DIR ARGS`.
build_and_reenter_in_namespace() {
  local script=$1
  shift
  bash scripts/setup.sh
  local build_dir=${KORVUN_BUILD_DIR:-build}
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target korvun korvun-testbed >/dev/null
  exec scripts/netns-run.sh bash "$script" --inside "$build_dir" "$@"
}

# Starts korvun-testbed with the given options, waits (at most 10 s) until it serves,
# and exports the environment that points korvun at it. TESTBED_LOG names its output;
# the test bed is stopped when the calling shell exits.
start_testbed() {
  local build_dir=$1
  shift
  testbed_state=$(mktemp -d)
  TESTBED_LOG=$testbed_state/testbed.log
  "$build_dir/korvun-testbed" "$@" --env-file "$testbed_state/env" >"$TESTBED_LOG" 2>&1 &
  testbed_pid=$!
  trap stop_testbed EXIT
  for _ in $(seq 100); do
    [[ -f "$testbed_state/env" ]] && break
    kill -0 "$testbed_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -f "$testbed_state/env" ]]; then
    echo "korvun-testbed did not start:" >&2
    cat "$TESTBED_LOG" >&2
    exit 1
  fi
  # shellcheck disable=SC1091
  source "$testbed_state/env"
}

stop_testbed() {
  kill "$testbed_pid" 2>/dev/null || true
  wait "$testbed_pid" 2>/dev/null || true
  rm -rf "$testbed_state"
}
