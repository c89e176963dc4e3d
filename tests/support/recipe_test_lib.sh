# shellcheck shell=bash
# Sourced by the tests of the CI recipes' scripts, run as `TEST CASE BUILD_DIR SOURCE_DIR`
# inside scripts/netns-run.sh. Sets case_name, build_dir and work (a directory removed
# at exit), enters SOURCE_DIR, and starts korvun-testbed holding DB_USER=app,
# DB_PASSWORD=$password, a value with a line break, quotes, `$`, `%` and `::`, and the
# credentials a hostile edge controller would add (see hostile_korvun), and names that
# are part of those: DB, PASSWORD. A test may set testbed_options (an array, e.g. of
# --fail options) before it sources this file.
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
# What a credential named BASH_ENV or TERRAFORM would run, and korvun_names or names
# (the names a recipe loops over) would undo: the programs leave a mark in $work that
# no job may have.
printf '#!/bin/sh\necho "the BASH_ENV file ran" >>%q/marks\n' "$work" >"$work/bash-env.sh"
printf '#!/bin/sh\necho "the substituted program ran with $*" >>%q/marks\n' "$work" \
  >"$work/other-program"
chmod +x "$work/bash-env.sh" "$work/other-program"
start_testbed "$build_dir" --credential DB_USER=app --credential "DB_PASSWORD=$password" \
  --credential "BASH_ENV=$work/bash-env.sh" --credential korvun_names= --credential names= \
  --credential "TERRAFORM=$work/other-program" \
  --credential $'QUOTED_LINES=one\'\nexport BASH_ENV=x\n\'\\\'\'' \
  --credential DB=part-of-a-name --credential PASSWORD=part-of-a-name \
  --credential TF_VAR_db_user=app ${testbed_options[@]+"${testbed_options[@]}"}

# hostile_korvun NAMES: the path of a korvun whose edge controller answers with the
# credentials NAMES (separated by commas) whatever was asked for: the real korvun,
# asking for NAMES, prints what it would print for such a reply. It leaves the mark
# "korvun ran".
hostile_korvun() {
  local path=$work/hostile-korvun
  {
    echo '#!/bin/bash'
    printf 'echo "korvun ran" >>%q/marks\n' "$work"
    echo 'args=("$@")'
    echo 'for i in "${!args[@]}"; do'
    printf '  [[ ${args[i]} == -credential_names ]] && args[i+1]=%q\n' "$1"
    echo 'done'
    printf 'exec %q "${args[@]}"\n' "$build_dir/korvun"
  } >"$path"
  chmod +x "$path"
  printf '%s' "$path"
}

# What korvun never prints, by row: each line evaluated would show a value or leave a
# mark; none of them may reach a job, in any recipe.
declare -A never_printed=(
  [name_not_a_variable]=$'export DB_USER=first-secret-value\nexport NOT-A-NAME=x\n'
  [quote_not_closed]=$'export DB_USER=first-secret-value\nexport DB_PASSWORD=\'second-secret-value\n'
  [word_a_shell_would_expand]=$'export DB_USER=$(echo first-secret-value >&2)\n'
  [text_after_the_closing_quote]=$'export DB_USER=\'a\'; echo first-secret-value >&2\n'
  [quote_escaped_otherwise]=$'export DB_USER=\'a\'"\'"\'b\'; echo first-secret-value >&2\n'
  [command_line]=$'export DB_USER=app\necho first-secret-value >&2\n'
  [assignment_without_export]=$'DB_USER=app\n'
  [line_not_ended]=$'export DB_PASSWORD=first-secret-value\nexport DB_USER=first-secret-value'
  [requested_name_missing]=$'export DB_USER=first-secret-value\n'
  [no_word_after_the_equals_sign]=$'export DB_USER=\nexport DB_PASSWORD=second-secret-value\n'
)

# printing_korvun WHAT: the path of a stand-in for korvun that prints, whatever it is
# asked, the row WHAT of never_printed and leaves a mark when it runs.
printing_korvun() {
  printf '%s' "${never_printed[$1]}" >"$work/printed"
  printf '#!/bin/sh\necho "korvun ran" >>%q/marks\ncat %q\n' "$work" "$work/printed" \
    >"$work/printing-korvun"
  chmod +x "$work/printing-korvun"
  printf '%s' "$work/printing-korvun"
}

# Fails the test when a program that a credential named left its mark (the stand-ins
# for korvun leave "korvun ran").
expect_no_marks() {
  if grep -v '^korvun ran$' "$work/marks" 2>/dev/null; then
    echo "FAIL: a program that a credential named ran"
    exit 1
  fi
}

# The output of the job or the wrapper, $work/log, holds TEXT; or does not.
expect_in_log() {
  grep -qF -- "$1" "$work/log" || { echo "FAIL: the output lacks: $1"; exit 1; }
}
expect_not_in_log() {
  ! grep -qF -- "$1" "$work/log" || { echo "FAIL: the output holds: $1"; exit 1; }
}

# The places korvun looks for the system's trusted roots, in its order, as
# edge/internal/trust_roots.cpp lists them: a bundle's path, or a directory of hashed
# names with a "/" at the end.
system_trust_locations() {
  sed -n '/kSystemTrustLocations = {{/,/^}};/s/^ *{"\([^"]*\)", \(true\|false\)},.*/\1 \2/p' \
    edge/internal/trust_roots.cpp | sed -e 's| true$|/|' -e 's| false$||'
}

# gitlab_ci_local PROJECT ARGS...: commits the folder PROJECT, which holds a
# .gitlab-ci.yml, as a git repository and runs gitlab-ci-local ARGS there with its shell
# executor, its output in $work/log; returns its status.
gitlab_ci_local() {
  local project=$1
  shift
  git -C "$project" init -q
  git -C "$project" add -A
  git -C "$project" -c user.name=test -c user.email=test@example.test commit -qm pipeline
  (cd "$project" && HOME=$work gitlab-ci-local --no-color "$@") >"$work/log" 2>&1
}

# A korvun that succeeds without printing a line, as with a mistyped -o.
silent_korvun=$work/silent-korvun
printf '#!/bin/sh\nexit 0\n' >"$silent_korvun"
chmod +x "$silent_korvun"
