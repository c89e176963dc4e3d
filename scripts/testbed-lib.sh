# Sourced by the scripts that run korvun against korvun-testbed.

# A line on standard error saying which phase begins.
progress() {
  echo "== $*" >&2
}

# Installs what is missing, builds korvun and korvun-testbed, and runs the calling
# script again inside a private network namespace as `SCRIPT --inside BUILD_DIR ARGS`.
# Progress, the build's own included, goes to standard error.
build_and_reenter_in_namespace() {
  local script=$1
  shift
  progress "checking the Debian packages the build needs (scripts/setup.sh)"
  bash scripts/setup.sh
  local build_dir=${KORVUN_BUILD_DIR:-build}
  progress "configuring the build in $build_dir/"
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  progress "building korvun and korvun-testbed (a first build takes up to about 5 minutes on two cores)"
  cmake --build "$build_dir" -j"$(nproc)" --target korvun korvun-testbed >&2
  progress "entering a private network namespace (scripts/netns-run.sh)"
  exec scripts/netns-run.sh bash "$script" --inside "$build_dir" "$@"
}

# The command of the calling shell's EXIT trap, or nothing when it has none.
exit_trap_command() {
  local listing
  listing=$(trap -p EXIT)  # "trap -- 'COMMAND' EXIT", quoted for the shell to read
  [[ -n $listing ]] || return 0
  eval "set -- $listing"
  printf '%s' "$3"
}

# Starts korvun-testbed with the given options, waits (at most 10 s) until it serves,
# and exports the environment that points korvun at it. TESTBED_LOG names its output
# (its banner, and its errors); the test bed is stopped when the calling shell exits,
# and then the calling shell's own EXIT trap, set before, runs as well. When the array
# testbed_launcher is set, the test bed runs through it (e.g. nsenter into another
# network namespace); the launcher must exec the test bed, so that stopping it stops
# the test bed.
start_testbed() {
  local build_dir=$1
  shift
  testbed_state=$(mktemp -d)
  TESTBED_LOG=$testbed_state/testbed.log
  ${testbed_launcher[@]+"${testbed_launcher[@]}"} \
    "$build_dir/korvun-testbed" "$@" --env-file "$testbed_state/env" >"$TESTBED_LOG" 2>&1 &
  testbed_pid=$!
  caller_exit_trap=$(exit_trap_command)
  trap 'stop_testbed; eval "$caller_exit_trap"' EXIT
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
