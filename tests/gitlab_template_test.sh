#!/usr/bin/env bash
# usage: gitlab_template_test.sh CASE BUILD_DIR SOURCE_DIR   (inside scripts/netns-run.sh)
#
# Runs the before_script of templates/korvun.gitlab-ci.yml the way a GitLab runner
# runs a job that extends .korvun (the items in one bash with errexit and pipefail,
# then the job's script), with the identity token korvun-testbed issues for GitLab as
# KORVUN_ID_TOKEN and a release made of the built korvun, fetched through file://.
# CASE is one row of the table below; each checks the job's status and its log.
# shellcheck source=support/recipe_test_lib.sh
source "$(dirname "$0")/support/recipe_test_lib.sh"

# A release as scripts/release.sh lays it out: the tarball of one folder, SHA256SUMS.
version=9.9.9
folder=korvun-$version-linux-$(uname -m)
mkdir -p "$work/release/$folder"
cp "$build_dir/korvun" "$work/release/$folder/"
tar -czf "$work/release/$folder.tar.gz" -C "$work/release" "$folder"
rm -r "${work:?}/release/$folder"
(cd "$work/release" && sha256sum -- *.tar.gz >SHA256SUMS)

python3 - templates/korvun.gitlab-ci.yml >"$work/before_script.sh" <<'PY'
import sys, yaml
print("\n".join(yaml.safe_load(open(sys.argv[1]))[".korvun"]["before_script"]))
PY

# The job's own script: says what arrived, never printing a value (as a job must not).
job_script='
[ "$DB_USER" = app ] && echo "DB_USER arrived"
[ "$DB_PASSWORD" = "$EXPECTED_DB_PASSWORD" ] && echo "DB_PASSWORD arrived"
echo "job script ran"'

# Runs the job with the template's variables and the given overrides (NAME=VALUE...).
run_job() {
  env CI_PROJECT_DIR="$work" KORVUN_VERSION=$version KORVUN_RELEASE_URL="file://$work/release" \
    KORVUN_TENANT=t1 KORVUN_STACK_DOMAIN=us.korvun.cloud \
    KORVUN_CLIENT_ID=urn:korvun:t1:workload:gitlab_idtoken \
    KORVUN_ID_TOKEN="$KORVUN_TESTBED_GITLAB_ID_TOKEN" \
    KORVUN_SERVER_WORKLOAD_HOST=db.example.test KORVUN_SERVER_WORKLOAD_PORT=5432 \
    KORVUN_CREDENTIAL_NAMES=DB_USER,DB_PASSWORD \
    EXPECTED_DB_PASSWORD="$password" "$@" \
    bash -eo pipefail -c "$(<"$work/before_script.sh")
$job_script" >"$work/log" 2>&1
}

# expect STATUS TEXT: the job ended with STATUS, its log holds TEXT and no credential
# value, and the job's script ran only when the template succeeded.
expect() {
  local status=0
  run_job "${overrides[@]}" || status=$?
  echo "== job log (status $status)"
  cat "$work/log"
  [[ $status == "$1" ]] || { echo "FAIL: the job ended with $status, not $1"; exit 1; }
  grep -qF -- "$2" "$work/log" || { echo "FAIL: the job log lacks: $2"; exit 1; }
  if [[ $1 != 0 ]] && grep -qF "job script ran" "$work/log"; then
    echo "FAIL: the job's script ran after the template failed"
    exit 1
  fi
  if grep -qF -- "$password_part" "$work/log"; then
    echo "FAIL: a credential value reached the job log"
    exit 1
  fi
}

overrides=()
case $case_name in
  installs_and_delivers_the_credentials)
    expect 0 "DB_PASSWORD arrived" ;;
  uses_a_korvun_already_present)
    overrides=(KORVUN_BINARY="$build_dir/korvun" KORVUN_RELEASE_URL=file:///nonexistent)
    expect 0 "DB_PASSWORD arrived" ;;
  missing_credential_fails_with_korvuns_status)
    overrides=(KORVUN_CREDENTIAL_NAMES=DB_USER,DB_PASSWORD,API_KEY)
    expect 200 "unable to retrieve Credentials from Korvun Cloud: rpc error: code = NotFound" ;;
  no_export_line_fails_the_job)
    overrides=(KORVUN_BINARY="$silent_korvun" DB_USER=set-before)
    expect 1 "korvun: korvun returned no DB_USER" ;;
  tampered_release_is_not_run)
    printf 'tampered' >>"$work/release/$folder.tar.gz"
    expect 1 "korvun: cannot install $folder" ;;
  debug_trace_is_refused)
    overrides=(CI_DEBUG_TRACE=true)
    expect 1 "CI_DEBUG_TRACE would write the credentials into the job log" ;;
  client_id_of_another_tenant_is_refused)
    overrides=(KORVUN_CLIENT_ID=urn:korvun:t2:workload:gitlab_idtoken)
    expect 1 "KORVUN_CLIENT_ID does not name the tenant t1" ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2 ;;
esac
echo PASS
