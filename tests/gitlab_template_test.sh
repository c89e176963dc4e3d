#!/usr/bin/env bash
# usage: gitlab_template_test.sh CASE[.SHELL] BUILD_DIR SOURCE_DIR
#        (inside scripts/netns-run.sh --host releases.example.test)
#
# Runs the before_script of templates/korvun.gitlab-ci.yml the way a GitLab runner
# runs a job that extends .korvun (the items in one shell with errexit, then the job's
# script), with the identity token korvun-testbed issues for GitLab as KORVUN_ID_TOKEN
# and a release made of the built korvun, served over HTTPS on loopback. SHELL is the
# job's shell: bash (the default, with pipefail, as the runner runs bash), dash, or
# busybox (BusyBox sh with BusyBox's tools first on PATH, as in an Alpine image).
# CASE is one row of the table below; each checks the job's status and its log.
# shellcheck source=support/recipe_test_lib.sh
source "$(dirname "$0")/support/recipe_test_lib.sh"
# shellcheck source=support/release_server.sh
source tests/support/release_server.sh

job_shell=bash
case $case_name in
  *.bash | *.dash | *.busybox)
    job_shell=${case_name##*.}
    case_name=${case_name%.*} ;;
esac

# A key made here, which test_signers lists, and sign_sums: SHA256SUMS.sig over the
# release's SHA256SUMS with it, made as scripts/release.sh makes it.
ssh-keygen -q -t ed25519 -N '' -C test-release -f "$work/release-key"
test_signers="korvun-release namespaces=\"file\" $(cat "$work/release-key.pub")"
printf '%s\n' "$test_signers" >"$work/allowed_signers"
sign_sums() {
  KORVUN_SIGNING_KEY=$work/release-key KORVUN_ALLOWED_SIGNERS=$work/allowed_signers \
    bash scripts/sign-release.sh "$work/release" 2>/dev/null
}

# A release as scripts/release.sh lays it out: the tarball of one folder, SHA256SUMS
# and its signature; the korvun in it without its debugging sections, to keep the
# download short.
version=9.9.9
folder=korvun-$version-linux-$(uname -m)
mkdir -p "$work/release/$folder"
strip -o "$work/release/$folder/korvun" "$build_dir/korvun"
tar -cf - -C "$work/release" "$folder" | gzip -1 >"$work/release/$folder.tar.gz"
rm -r "${work:?}/release/$folder"
(cd "$work/release" && sha256sum -- *.tar.gz >SHA256SUMS)
sign_sums
serve_release "$work/release"

# The template's before_script, and its default KORVUN_ALLOWED_SIGNERS.
python3 - templates/korvun.gitlab-ci.yml "$work/before_script.sh" "$work/default_signers" <<'PY'
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))[".korvun"]
open(sys.argv[2], "w").write("\n".join(job["before_script"]) + "\n")
open(sys.argv[3], "w").write(job["variables"]["KORVUN_ALLOWED_SIGNERS"] + "\n")
PY

# BusyBox's applets, each a link to the one binary, to put first on PATH.
mkdir "$work/busybox"
busybox --install -s "$work/busybox"

# The job's own script: says what arrived, never printing a value (as a job must not),
# and runs bash, which would run a BASH_ENV file.
job_script='
[ "$DB_USER" = app ] && echo "DB_USER arrived"
[ "$DB_PASSWORD" = "$EXPECTED_DB_PASSWORD" ] && echo "DB_PASSWORD arrived"
[ "${QUOTED_LINES-}" = "$EXPECTED_QUOTED_LINES" ] && echo "QUOTED_LINES arrived"
[ -z "${BASH_ENV+set}" ] || echo "BASH_ENV is set"
bash -c true
echo "job script ran"'

# Runs the job with the template's variables and the given overrides (NAME=VALUE...)
# in $job_shell.
run_job() {
  local shell_command=(bash -eo pipefail -c) path=$PATH
  case $job_shell in
    dash) shell_command=(dash -e -c) ;;
    busybox) shell_command=("$work/busybox/sh" -e -c) path=$work/busybox:$PATH ;;
  esac
  env PATH="$path" CI_PROJECT_DIR="$work" KORVUN_VERSION=$version \
    KORVUN_RELEASE_URL=https://releases.example.test CURL_CA_BUNDLE="$work/server-cert.pem" \
    KORVUN_TENANT=t1 KORVUN_STACK_DOMAIN=us.korvun.cloud \
    KORVUN_CLIENT_ID=urn:korvun:t1:workload:gitlab_idtoken \
    KORVUN_ID_TOKEN="$KORVUN_TESTBED_GITLAB_ID_TOKEN" \
    KORVUN_SERVER_WORKLOAD_HOST=db.example.test KORVUN_SERVER_WORKLOAD_PORT=5432 \
    KORVUN_CREDENTIAL_NAMES=DB_USER,DB_PASSWORD \
    EXPECTED_DB_PASSWORD="$password" EXPECTED_QUOTED_LINES=$'one\'\nexport BASH_ENV=x\n\'\\\'\'' \
    KORVUN_ALLOWED_SIGNERS="$test_signers" TMPDIR="$work/tmp" "$@" "${shell_command[@]}" "$(<"$work/before_script.sh")
$job_script" >"$work/log" 2>&1
}

# expect STATUS TEXT: the job ended with STATUS, its log holds TEXT and no credential
# value, the job's script ran only when the template succeeded, and nothing a
# credential could name ran.
expect() {
  local status=0
  rm -f "$work/marks"
  run_job "${overrides[@]}" || status=$?
  echo "== job log ($job_shell, status $status)"
  cat "$work/log"
  [[ $status == "$1" ]] || { echo "FAIL: the job ended with $status, not $1"; exit 1; }
  grep -qF -- "$2" "$work/log" || { echo "FAIL: the job log lacks: $2"; exit 1; }
  if [[ $1 != 0 ]] && grep -qF "job script ran" "$work/log"; then
    echo "FAIL: the job's script ran after the template failed"
    exit 1
  fi
  if grep -qF -- "$password_part" "$work/log" || grep -qF secret-value "$work/log"; then
    echo "FAIL: a credential value reached the job log"
    exit 1
  fi
  expect_no_marks
}

# A tarball whose korvun leaves a mark when it runs, in place of the released one.
spoil_tarball() {
  mkdir -p "$work/spoiled/$folder"
  printf '#!/bin/sh\necho "the spoiled korvun ran" >>%q/marks\n' "$work" \
    >"$work/spoiled/$folder/korvun"
  chmod +x "$work/spoiled/$folder/korvun"
  tar -czf "$work/release/$folder.tar.gz" -C "$work/spoiled" "$folder"
}

# An image lacking what the download needs (BusyBox's tools but curl, tar, gzip,
# sha256sum and ssh-keygen), with MANAGER, a stand-in package manager
# that records its command lines and installs a package by linking in the tool (or,
# for ca-certificates, by writing the test bed's CA where Debian keeps its bundle).
# No CA bundle: an empty /etc/ssl (and /etc/pki) in this mount namespace.
image_with_package_manager() {
  local manager=$1
  mkdir "$work/image"
  busybox --install -s "$work/image"
  # dash for sh: BusyBox's sh would run its own tar, gzip and sha256sum whatever PATH holds.
  rm "$work/image/"{sh,tar,gzip,sha256sum,awk}
  ln -s "$(command -v dash)" "$work/image/sh"
  cat >"$work/image/$manager" <<STANDIN
#!/bin/sh
echo "\${0##*/} \$*" >>$work/manager-calls
for package; do
  case \$package in
    curl) ln -s $(command -v curl) $work/image/curl ;;
    tar | gzip) ln -s $(command -v busybox) $work/image/\$package ;;
    coreutils) ln -s $(command -v busybox) $work/image/sha256sum ;;
    openssh-keygen | openssh-client | openssh) ln -s $(command -v ssh-keygen) $work/image/ssh-keygen ;;
    gawk | mawk) ln -s $(command -v busybox) $work/image/awk ;;
    ca-certificates) mkdir -p /etc/ssl/certs && cp $SSL_CERT_FILE /etc/ssl/certs/ca-certificates.crt ;;
  esac
done
STANDIN
  chmod +x "$work/image/$manager"
  local ca_folder
  for ca_folder in /etc/ssl /etc/pki; do
    [[ ! -d $ca_folder ]] || mount -t tmpfs tmpfs "$ca_folder"
  done
}

# wait_for_url URL: waits (at most 5 s) until URL answers.
wait_for_url() {
  for _ in $(seq 50); do
    curl -so /dev/null --cacert "$work/server-cert.pem" "$1" && return
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  exit 1
}

# Serves the release over HTTP too, as http://releases.example.test/, until the test
# ends.
serve_release_over_http() {
  (cd "$work/release" && exec python3 -m http.server --bind releases.example.test 80) \
    >"$work/http-server.log" 2>&1 &
  http_server=$!
  trap 'kill "$http_server"; '"$(exit_trap_command)" EXIT
  wait_for_url http://releases.example.test/SHA256SUMS
}

# Nothing of the release was unpacked (the job's temporary files are in $work/tmp).
expect_nothing_unpacked() {
  if [[ -n $(find "$work/tmp" -name "$folder" -o -name korvun) ]]; then
    echo "FAIL: the release was unpacked"
    exit 1
  fi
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
  release_its_sums_do_not_list_is_not_run)
    # SHA256SUMS lists another file, present and matching, but not the tarball.
    spoil_tarball
    echo "listed" >"$work/listed-file"
    (cd "$work" && sha256sum "$work/listed-file" >"$work/release/SHA256SUMS")
    sign_sums
    expect 1 "korvun: cannot install $folder: no line of its SHA256SUMS lists it" ;;
  unsigned_release_is_not_installed)
    spoil_tarball
    rm "$work/release/SHA256SUMS.sig"
    expect 1 "korvun: the release at https://releases.example.test has no signature SHA256SUMS.sig"
    expect_nothing_unpacked ;;
  sums_changed_after_signing_are_refused)
    spoil_tarball
    (cd "$work/release" && sha256sum -- *.tar.gz >SHA256SUMS)
    expect 1 "korvun: the SHA256SUMS of https://releases.example.test is not signed by the korvun-release key"
    expect_nothing_unpacked ;;
  release_signed_by_another_key_is_refused)
    # Signed by the test's key; the template's own KORVUN_ALLOWED_SIGNERS lacks it.
    spoil_tarball
    (cd "$work/release" && sha256sum -- *.tar.gz >SHA256SUMS)
    sign_sums
    overrides=(KORVUN_ALLOWED_SIGNERS="$(<"$work/default_signers")")
    expect 1 "korvun: the SHA256SUMS of https://releases.example.test is not signed by the korvun-release key"
    expect_nothing_unpacked ;;
  default_signers_are_the_projects)
    cmp "$work/default_signers" allowed_signers ||
      { echo "FAIL: the template's KORVUN_ALLOWED_SIGNERS is not allowed_signers"; exit 1; } ;;
  release_over_http_is_refused)
    serve_release_over_http
    overrides=(KORVUN_RELEASE_URL=http://releases.example.test)
    # The sums come first: nothing of a release is fetched before they verify.
    expect 1 "korvun: cannot download http://releases.example.test/SHA256SUMS over HTTPS"
    expect_nothing_unpacked ;;
  redirect_to_http_is_refused)
    # Port 8443 answers every request with a redirect to the same path over HTTP.
    serve_release_over_http
    python3 -c '
import http.server, ssl, sys
class Redirect(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", "http://releases.example.test" + self.path)
        self.end_headers()
server = http.server.HTTPServer(("releases.example.test", 8443), Redirect)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()' "$work/server-cert.pem" "$work/server-key.pem" >"$work/redirect.log" 2>&1 &
    redirect_server=$!
    trap 'kill "$redirect_server"; '"$(exit_trap_command)" EXIT
    wait_for_url https://releases.example.test:8443/
    overrides=(KORVUN_RELEASE_URL=https://releases.example.test:8443)
    expect 1 "korvun: cannot download https://releases.example.test:8443/SHA256SUMS over HTTPS"
    expect_nothing_unpacked ;;
  debug_trace_is_refused)
    # Every value the runner reads as true.
    for value in 1 t T TRUE true True; do
      overrides=("CI_DEBUG_TRACE=$value")
      expect 1 "CI_DEBUG_TRACE would write the credentials into the job log"
    done ;;
  client_id_of_another_tenant_is_refused)
    overrides=(KORVUN_CLIENT_ID=urn:korvun:t2:workload:gitlab_idtoken)
    expect 1 "KORVUN_CLIENT_ID does not name the tenant t1" ;;
  hostile_reply_exports_only_the_requested_names)
    # The reply adds credentials that would run a file in every bash of the job,
    # undo the check that each name arrived, and replace a program.
    overrides=(KORVUN_CREDENTIAL_NAMES=DB_USER,DB_PASSWORD,QUOTED_LINES
      KORVUN_BINARY="$(hostile_korvun DB_USER,DB_PASSWORD,QUOTED_LINES,BASH_ENV,korvun_names,TERRAFORM)")
    expect 0 "QUOTED_LINES arrived"
    expect_in_log "DB_PASSWORD arrived"
    for name in BASH_ENV korvun_names TERRAFORM; do
      expect_in_log "korvun: korvun returned $name, which KORVUN_CREDENTIAL_NAMES does not name: dropped"
    done
    expect_not_in_log "BASH_ENV is set"
    expect_not_in_log "$work/bash-env.sh" ;;
  hostile_reply_without_a_requested_name_fails)
    overrides=(KORVUN_BINARY="$(hostile_korvun DB_USER,korvun_names,BASH_ENV)")
    expect 1 "korvun: korvun returned no DB_PASSWORD"
    expect_in_log "korvun: korvun returned korvun_names, which KORVUN_CREDENTIAL_NAMES does not name: dropped" ;;
  refused_names_fail_before_korvun_runs)
    korvun_stand_in=$(printing_korvun command_line)
    for name in BASH_ENV ENV PATH IFS PS4 SHELLOPTS BASHOPTS CDPATH NODE_OPTIONS LD_PRELOAD \
        GITHUB_ENV RUNNER_TEMP CI_JOB_TOKEN TF_LOG TF_CLI_ARGS KORVUN_BINARY korvun_names \
        Korvun_Names TERRAFORM TFC_WORKLOAD_IDENTITY_TOKEN SSL_CERT_FILE SSL_CERT_DIR; do
      overrides=("KORVUN_CREDENTIAL_NAMES=DB_USER,$name" KORVUN_BINARY="$korvun_stand_in")
      expect 1 "korvun: no credential may be named $name"
      [[ ! -e $work/marks ]] || { echo "FAIL: korvun ran"; exit 1; }
    done
    # An input variable of terraform's is no more than a name.
    overrides=(KORVUN_CREDENTIAL_NAMES=TF_VAR_db_user KORVUN_BINARY="$silent_korvun")
    expect 1 "korvun: korvun returned no TF_VAR_db_user" ;;
  lines_korvun_never_prints_fail_the_job)
    for what in name_not_a_variable quote_not_closed word_a_shell_would_expand \
        text_after_the_closing_quote quote_escaped_otherwise command_line \
        assignment_without_export; do
      overrides=(KORVUN_BINARY="$(printing_korvun $what)")
      expect 1 "korvun: korvun printed"
      expect_not_in_log "DB_USER arrived"
    done ;;
  installs_what_the_image_lacks.*)
    manager=${case_name#*.}
    image_with_package_manager "$manager"
    job_shell="dash with BusyBox's tools"
    run_job() {
      env -i PATH="$work/image" HOME="$work" KORVUN_VERSION=$version \
        KORVUN_RELEASE_URL=https://releases.example.test CURL_CA_BUNDLE="$work/server-cert.pem" \
        KORVUN_TENANT=t1 KORVUN_CLIENT_ID=urn:korvun:t1:workload:gitlab_idtoken \
        KORVUN_ID_TOKEN="$KORVUN_TESTBED_GITLAB_ID_TOKEN" \
        KORVUN_SERVER_WORKLOAD_HOST=db.example.test KORVUN_SERVER_WORKLOAD_PORT=5432 \
        KORVUN_CREDENTIAL_NAMES=DB_USER,DB_PASSWORD EXPECTED_DB_PASSWORD="$password" \
        KORVUN_ALLOWED_SIGNERS="$test_signers" "$work/image/sh" -e -c "$(<"$work/before_script.sh")
[ \"\$DB_PASSWORD\" = \"\$EXPECTED_DB_PASSWORD\" ] && echo 'DB_PASSWORD arrived'" \
        >"$work/log" 2>&1
    }
    expect 0 "DB_PASSWORD arrived"
    declare -A installs=(
      [apk]="apk add --no-cache ca-certificates curl tar gzip coreutils openssh-keygen gawk"
      [apt-get]=$'apt-get update -qq\napt-get install -y -qq ca-certificates curl tar gzip coreutils openssh-client mawk'
      [microdnf]="microdnf install -y ca-certificates curl tar gzip coreutils openssh gawk"
      [dnf]="dnf install -y -q ca-certificates curl tar gzip coreutils openssh gawk"
      [yum]="yum install -y -q ca-certificates curl tar gzip coreutils openssh gawk")
    echo "== the package manager ran: $(cat "$work/manager-calls")"
    [[ $(<"$work/manager-calls") == "${installs[$manager]}" ]] ||
      { echo "FAIL: not: ${installs[$manager]}"; exit 1; } ;;
  ca_bundle_looked_for_where_korvun_looks)
    # korvun's own list (edge/internal/trust_roots.cpp), each place alone in an empty /etc of
    # this mount namespace, where nothing else of the test looks any more.
    mapfile -t trust_locations < <(system_trust_locations)
    ((${#trust_locations[@]} >= 2)) || { echo "FAIL: no list read from trust_roots.cpp"; exit 1; }
    mount -t tmpfs tmpfs /etc
    has_ca_bundle() {
      env -i "$work/busybox/sh" -c "$(sed -n '/^korvun_has_ca_bundle() {/,/^}/p' "$work/before_script.sh")
        korvun_has_ca_bundle"
    }
    ! has_ca_bundle || { echo "FAIL: a bundle is found in an empty /etc"; exit 1; }
    # (Read before /etc is emptied: the list is korvun's, the paths are of this system.)
    for location in "${trust_locations[@]}"; do
      [[ $location != */ ]] || location+=0123abcd.0  # a hashed name in the directory
      mkdir -p "${location%/*}"
      echo "a certificate" >"$location"
      has_ca_bundle || { echo "FAIL: the bundle at $location is not found"; exit 1; }
      echo "found the bundle at $location"
      rm "$location"
    done
    echo "a certificate" >/etc/ssl/certs/README.0
    ! has_ca_bundle || { echo "FAIL: /etc/ssl/certs/README.0 is taken for a hashed name"; exit 1; } ;;
  ca_bundles_listed_as_korvun_lists_them)
    # The template's places, in its order, are korvun's: its bundles, then the
    # directory of hashed names.
    template_locations=$(sed -n '/^korvun_has_ca_bundle() {/,/^}/p' "$work/before_script.sh" |
      awk '/for korvun_bundle in/ { listing = 1 } listing { print } /; do$/ { listing = 0 }' | grep -oE '/etc/[^ ;]*' | sed -E 's|\?{8}\.\[0-9\]\*$||' | awk '!seen[$0]++')
    echo "== korvun's:"; system_trust_locations
    echo "== the template's:"; printf '%s\n' "$template_locations"
    [[ $template_locations == "$(system_trust_locations)" ]] ||
      { echo "FAIL: the template looks elsewhere than korvun"; exit 1; } ;;
  signers_given_as_a_file_path)
    overrides=(KORVUN_ALLOWED_SIGNERS="$work/allowed_signers")
    expect 0 "DB_PASSWORD arrived" ;;
  signers_neither_a_file_nor_lines)
    overrides=(KORVUN_ALLOWED_SIGNERS="$work/no-such-allowed_signers")
    expect 1 "korvun: KORVUN_ALLOWED_SIGNERS is neither allowed_signers lines nor a readable file: there is no readable file \"$work/no-such-allowed_signers\""
    overrides=(KORVUN_ALLOWED_SIGNERS="release namespaces=\"file\" $(cat "$work/release-key.pub")")
    expect 1 "korvun: KORVUN_ALLOWED_SIGNERS is neither a readable allowed_signers file nor allowed_signers lines: no line of it names the principal korvun-release with a public key"
    expect_nothing_unpacked ;;
  attempt_settings_are_checked_first)
    for setting in KORVUN_ATTEMPTS=0 KORVUN_ATTEMPTS=three KORVUN_TIMEOUT_SECONDS=-1; do
      overrides=("$setting" KORVUN_RELEASE_URL=https://releases.example.test/nothing-here)
      expect 1 "korvun: set ${setting%%=*} to a whole number"
    done ;;
  runs_in_gitlab_ci_local)
    # A pipeline that includes the template and extends .korvun, in a throwaway git
    # repository, run by gitlab-ci-local with its shell executor; the release comes
    # over HTTPS and korvun from the test bed as in the other cases.
    mkdir "$work/project"
    cp templates/korvun.gitlab-ci.yml "$work/project/"
    cat >"$work/project/.gitlab-ci.yml" <<'PIPELINE'
include:
  - local: korvun.gitlab-ci.yml
deploy:
  extends: .korvun
  variables:
    KORVUN_TENANT: t1
    KORVUN_CLIENT_ID: urn:korvun:t1:workload:gitlab_idtoken
    KORVUN_SERVER_WORKLOAD_HOST: db.example.test
    KORVUN_SERVER_WORKLOAD_PORT: "5432"
    KORVUN_CREDENTIAL_NAMES: DB_USER,DB_PASSWORD
  script:
    - '[ "$DB_USER" = app ] && echo "DB_USER arrived"'
    - 'printf %s "$DB_PASSWORD" | sha256sum | sed "s/ .*/ is the SHA-256 of DB_PASSWORD/"'
PIPELINE
    status=0
    gitlab_ci_local "$work/project" \
      --variable KORVUN_VERSION=$version --variable KORVUN_RELEASE_URL=https://releases.example.test \
      --variable CURL_CA_BUNDLE="$work/server-cert.pem" --variable SSL_CERT_FILE="$SSL_CERT_FILE" \
      --variable KORVUN_ID_TOKEN="$KORVUN_TESTBED_GITLAB_ID_TOKEN" \
      --variable KORVUN_ALLOWED_SIGNERS="$test_signers" deploy || status=$?
    echo "== gitlab-ci-local (status $status)"
    cat "$work/log"
    [[ $status == 0 ]] || { echo "FAIL: gitlab-ci-local ended with $status"; exit 1; }
    expect_in_log "> DB_USER arrived"
    expect_in_log "> $(printf %s "$password" | sha256sum | cut -d' ' -f1) is the SHA-256 of DB_PASSWORD"
    expect_not_in_log "$password_part" ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2 ;;
esac
echo PASS
