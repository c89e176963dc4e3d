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

# make_tarball KORVUN: the release tarball holding KORVUN, and SHA256SUMS over it.
make_tarball() {
  mkdir -p "$work/release/$folder"
  cp "$1" "$work/release/$folder/korvun"
  tar -czf "$work/release/$folder.tar.gz" -C "$work/release" "$folder"
  rm -r "${work:?}/release/$folder"
  (cd "$work/release" && sha256sum -- *.tar.gz >SHA256SUMS)
}

# A release as scripts/release.sh lays it out: the tarball of one folder, SHA256SUMS,
# and SHA256SUMS.sig made with a key made here, which test_signers lists.
version=9.9.9
folder=korvun-$version-linux-$(uname -m)
make_tarball "$build_dir/korvun"
ssh-keygen -q -t ed25519 -N '' -C test-release -f "$work/release-key"
test_signers="korvun-release namespaces=\"file\" $(cat "$work/release-key.pub")"
printf '%s\n' "$test_signers" >"$work/allowed_signers"
KORVUN_SIGNING_KEY=$work/release-key KORVUN_ALLOWED_SIGNERS=$work/allowed_signers \
  bash scripts/sign-release.sh "$work/release"

# A korvun that leaves a mark when it runs, for releases that must never be run.
marking_korvun=$work/marking-korvun
printf '#!/bin/sh\ntouch %q\n' "$work/marking-korvun-ran" >"$marking_korvun"
chmod +x "$marking_korvun"

# The template's before_script, and its default KORVUN_ALLOWED_SIGNERS.
python3 - templates/korvun.gitlab-ci.yml "$work/before_script.sh" "$work/default_signers" <<'PY'
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))[".korvun"]
open(sys.argv[2], "w").write("\n".join(job["before_script"]) + "\n")
open(sys.argv[3], "w").write(job["variables"]["KORVUN_ALLOWED_SIGNERS"] + "\n")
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
    EXPECTED_DB_PASSWORD="$password" KORVUN_ALLOWED_SIGNERS="$test_signers" TMPDIR="$work/tmp" "$@" \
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

# Nothing of the release was unpacked (the job's temporary files are in $work/tmp) or run.
expect_nothing_unpacked() {
  if [[ -n $(find "$work/tmp" -name "$folder" -o -name korvun) ]]; then
    echo "FAIL: the release was unpacked"
    exit 1
  fi
  [[ ! -e $work/marking-korvun-ran ]] || { echo "FAIL: the release's korvun ran"; exit 1; }
}

mkdir "$work/tmp"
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
  unsigned_release_is_not_installed)
    rm "$work/release/SHA256SUMS.sig"
    expect 1 "korvun: the release at file://$work/release has no signature SHA256SUMS.sig"
    expect_nothing_unpacked ;;
  sums_changed_after_signing_are_refused)
    make_tarball "$marking_korvun"
    expect 1 "korvun: the SHA256SUMS of file://$work/release is not signed by the korvun-release key"
    expect_nothing_unpacked ;;
  release_signed_by_another_key_is_refused)
    overrides=(KORVUN_ALLOWED_SIGNERS="$(<"$work/default_signers")")
    make_tarball "$marking_korvun"
    KORVUN_SIGNING_KEY=$work/release-key KORVUN_ALLOWED_SIGNERS=$work/allowed_signers \
      bash scripts/sign-release.sh "$work/release"
    expect 1 "korvun: the SHA256SUMS of file://$work/release is not signed by the korvun-release key"
    expect_nothing_unpacked ;;
  default_signers_are_the_projects)
    cmp "$work/default_signers" allowed_signers ||
      { echo "FAIL: the template's KORVUN_ALLOWED_SIGNERS is not allowed_signers"; exit 1; } ;;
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
