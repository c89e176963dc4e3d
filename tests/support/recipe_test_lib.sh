# shellcheck shell=bash
# Sourced by the tests of the CI recipes' scripts, run as `TEST CASE BUILD_DIR SOURCE_DIR`
# inside scripts/netns-run.sh. Sets case_name, build_dir and work (a directory removed
# at exit), enters SOURCE_DIR, and starts korvun-testbed holding DB_USER=app and
# DB_PASSWORD=$password, a value with a line break, quotes, `$`, `%` and `::`.
set -euo pipefail
case_name=$1
build_dir=$(cd "$2" && pwd)
cd "$3"
# shellcheck source=../../scripts/testbed-lib.sh
source scripts/testbed-lib.sh

password="it's \"multi
line\" \$HOME %s ::"
# What a log must never hold: the middle of that value.
password_part='line"'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT  # start_testbed keeps it, after stopping the test bed
start_testbed "$build_dir" --credential DB_USER=app --credential "DB_PASSWORD=$password"

# A korvun that succeeds without printing a line, as with a mistyped -o.
silent_korvun=$work/silent-korvun
printf '#!/bin/sh\nexit 0\n' >"$silent_korvun"
chmod +x "$silent_korvun"
