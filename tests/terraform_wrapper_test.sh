#!/usr/bin/env bash
# usage: terraform_wrapper_test.sh CASE BUILD_DIR SOURCE_DIR   (inside scripts/netns-run.sh)
#
# Runs templates/terraform/korvun-terraform.sh against korvun-testbed with the
# identity token the test bed issues for Terraform as TFC_WORKLOAD_IDENTITY_TOKEN, and
# a stand-in for terraform that records its arguments and the credentials it received
# in a file of this test (never on a stream). CASE is one row of the table below; a
# suffix .dash or .busybox runs the wrapper with that shell as sh.
# shellcheck source=support/recipe_test_lib.sh
source "$(dirname "$0")/support/recipe_test_lib.sh"

# The stand-in: a NAME=VALUE record for each variable of interest, NUL-separated, then its
# arguments; it ends with status 7 so that the wrapper is seen to end with its status.
cat >"$work/terraform" <<'STANDIN'
#!/bin/bash
{
  printf 'TF_VAR_db_user=%s\0TF_VAR_db_password=%s\0DB_PASSWORD=%s\0BASH_ENV=%s\0' \
    "${TF_VAR_db_user-(unset)}" "${TF_VAR_db_password-(unset)}" "${DB_PASSWORD-(unset)}" \
    "${BASH_ENV-(unset)}"
  printf 'args=%s\0' "$*"
} >"$RECORD"
exit 7
STANDIN
chmod +x "$work/terraform"

wrapper_shell=()
case $case_name in
  *.dash) wrapper_shell=(dash) case_name=${case_name%.dash} ;;
  *.busybox) wrapper_shell=(busybox sh) case_name=${case_name%.busybox} ;;
esac

run_wrapper() {
  env -u BASH_ENV RECORD="$work/record" TERRAFORM="$work/terraform" KORVUN_BINARY="$build_dir/korvun" \
    TFC_WORKLOAD_IDENTITY_TOKEN="$KORVUN_TESTBED_TERRAFORM_ID_TOKEN" \
    KORVUN_CLIENT_ID=urn:korvun:t1:workload:terraform_idtoken \
    KORVUN_SERVER_WORKLOAD_HOST=db.example.test KORVUN_SERVER_WORKLOAD_PORT=5432 \
    KORVUN_CREDENTIAL_NAMES=DB_USER,DB_PASSWORD "$@" \
    "${wrapper_shell[@]}" templates/terraform/korvun-terraform.sh apply -auto-approve \
    >"$work/log" 2>&1
}

# expect STATUS TEXT [OVERRIDES...]: the wrapper ends with STATUS and its output holds
# TEXT (is empty for "") and no credential value; terraform ran only when STATUS is its 7.
expect() {
  local wanted=$1 text=$2 status=0
  shift 2
  rm -f "$work/record" "$work/marks"
  run_wrapper "$@" || status=$?
  echo "== output (status $status)"
  cat "$work/log"
  [[ $status == "$wanted" ]] || { echo "FAIL: ended with $status, not $wanted"; exit 1; }
  if [[ -z $text ]]; then
    [[ ! -s $work/log ]] || { echo "FAIL: the wrapper printed something"; exit 1; }
  else
    grep -qF -- "$text" "$work/log" || { echo "FAIL: the output lacks: $text"; exit 1; }
  fi
  ! grep -qF -- "$password_part" "$work/log" || { echo "FAIL: a credential value was printed"; exit 1; }
  if [[ $wanted == 7 ]]; then
    [[ -e $work/record ]] || { echo "FAIL: terraform did not run"; exit 1; }
  else
    [[ ! -e $work/record ]] || { echo "FAIL: terraform ran"; exit 1; }
  fi
  expect_no_marks
}

# The record of terraform's run holds exactly the given NAME=VALUE entries.
expect_received() {
  local received expected=("$@") i
  mapfile -d '' received <"$work/record"
  [[ ${#received[@]} == "${#expected[@]}" ]] ||
    { echo "FAIL: terraform received ${#received[@]} records"; exit 1; }
  for i in "${!expected[@]}"; do
    [[ ${received[i]-} == "${expected[i]}" ]] ||
      { echo "FAIL: terraform received record $i other than expected"; exit 1; }
  done
}

case $case_name in
  passes_each_credential_to_terraform)
    expect 7 "" DB_PASSWORD=set-before
    expect_received "TF_VAR_db_user=app" "TF_VAR_db_password=$password" "DB_PASSWORD=$password" \
      "BASH_ENV=(unset)" "args=apply -auto-approve"
    echo "terraform received: TF_VAR_db_user, TF_VAR_db_password and DB_PASSWORD exactly," \
      "no BASH_ENV, and its arguments: apply -auto-approve" ;;
  hostile_reply_runs_terraform_with_the_requested_names_only)
    # The reply adds credentials that would replace terraform, run a file in every bash
    # terraform starts, and undo the check that each name arrived.
    expect 7 "korvun-terraform: korvun returned TERRAFORM, which KORVUN_CREDENTIAL_NAMES does not name: dropped" \
      KORVUN_BINARY="$(hostile_korvun DB_USER,DB_PASSWORD,TERRAFORM,BASH_ENV,korvun_names,names)"
    for name in BASH_ENV korvun_names names; do
      expect_in_log "korvun-terraform: korvun returned $name, which KORVUN_CREDENTIAL_NAMES does not name: dropped"
    done
    expect_received "TF_VAR_db_user=app" "TF_VAR_db_password=$password" "DB_PASSWORD=$password" \
      "BASH_ENV=(unset)" "args=apply -auto-approve" ;;
  hostile_reply_without_a_requested_name_stops_before_terraform)
    expect 1 "korvun-terraform: korvun returned no DB_PASSWORD" \
      KORVUN_BINARY="$(hostile_korvun DB_USER,korvun_names,names,TERRAFORM)" ;;
  refused_names_stop_before_korvun)
    korvun_stand_in=$(printing_korvun command_line)
    for name in TERRAFORM BASH_ENV PATH LD_PRELOAD TF_CLI_ARGS TF_LOG_PATH \
        TFC_WORKLOAD_IDENTITY_TOKEN KORVUN_BINARY korvun_names kOrVuN_x CI_JOB_TOKEN; do
      expect 1 "korvun-terraform: no credential may be named $name" \
        "KORVUN_CREDENTIAL_NAMES=DB_USER,$name" KORVUN_BINARY="$korvun_stand_in"
      [[ ! -e $work/marks ]] || { echo "FAIL: korvun ran"; exit 1; }
    done ;;
  lines_korvun_never_prints_stop_before_terraform)
    for what in name_not_a_variable quote_not_closed word_a_shell_would_expand \
        text_after_the_closing_quote quote_escaped_otherwise command_line \
        assignment_without_export; do
      expect 1 "korvun-terraform: korvun printed" KORVUN_BINARY="$(printing_korvun $what)"
      ! grep -qF secret-value "$work/log" || { echo "FAIL: a value was printed"; exit 1; }
    done ;;
  missing_credential_stops_before_terraform)
    expect 200 "rpc error: code = NotFound" KORVUN_CREDENTIAL_NAMES=DB_USER,API_KEY ;;
  no_export_line_stops_before_terraform)
    expect 1 "korvun-terraform: korvun returned no DB_USER" \
      KORVUN_BINARY="$silent_korvun" DB_USER=set-before ;;
  no_identity_token_stops_before_korvun)
    expect 1 "set TFC_WORKLOAD_IDENTITY_AUDIENCE in the workspace" TFC_WORKLOAD_IDENTITY_TOKEN= ;;
  korvun_not_on_path_names_korvun_binary)
    mkdir "$work/bin"
    ln -s "$(command -v sh)" "$work/bin/sh"
    for tool in tr cat rm mktemp; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
    expect 1 "korvun-terraform: korvun is not on PATH: install it, or set KORVUN_BINARY to its path" \
      KORVUN_BINARY= PATH="$work/bin" ;;
  attempt_settings_are_checked_first)
    expect 1 "korvun-terraform: set KORVUN_ATTEMPTS to a whole number from 1 (no retrying) to 10, not \"11\"" \
      KORVUN_ATTEMPTS=11 KORVUN_BINARY="$(printing_korvun command_line)"
    [[ ! -e $work/marks ]] || { echo "FAIL: korvun ran"; exit 1; } ;;
  token_for_gitlab_is_refused)
    expect 200 "Unauthenticated" \
      TFC_WORKLOAD_IDENTITY_TOKEN="$KORVUN_TESTBED_GITLAB_ID_TOKEN" ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2 ;;
esac
echo PASS
