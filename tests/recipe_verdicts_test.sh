#!/usr/bin/env bash
# usage: recipe_verdicts_test.sh CASE BUILD_DIR SOURCE_DIR   (inside scripts/netns-run.sh)
#
# The same tables run against each CI recipe, the GitHub Action's script, the GitLab
# template's before_script and the Terraform wrapper, with the real korvun against
# korvun-testbed: every recipe must give each row the one verdict the table gives it.
# CASE is one of
#   RECIPE (action, gitlab or terraform)  in turn: a permanent fault (PermissionDenied)
#                 tried once; a transient one (Unavailable) tried again, to success; a
#                 korvun that hangs, ended by the step's bound; the names table; the
#                 table of what korvun never prints
#   gitlab_ci_local  the names table as one pipeline of jobs that extend .korvun, run
#                 by gitlab-ci-local
#   verdicts      korvun_verdict's answer for a report of each cause korvun reports
# The verdict of a run: "refused before korvun ran" or "refused korvun's output"
# (status 1, nothing reached the job), "ended by the bound", "status N" (korvun's
# status, nothing reached the job), or "delivered NAMES" (status 0, exactly NAMES
# reached the job).

# For a recipe's case the test bed fails the edge controller's first call with
# PermissionDenied and its second with Unavailable: attempt_cases meets them in that
# order, then it serves.
case $1 in
  action | gitlab | terraform)
    testbed_options=(--fail controller:1:PermissionDenied --fail controller:1:Unavailable) ;;
esac
# shellcheck source=support/recipe_test_lib.sh
source "$(dirname "$0")/support/recipe_test_lib.sh"

# The names a table row may deliver; a job must not have them set before.
candidates=(DB_USER DB_PASSWORD DB PASSWORD TF_VAR_db_user QUOTED_LINES)
# A shell loop printing which candidates are set, for a job's script and terraform.
print_delivered='for n in '"${candidates[*]}"'; do eval "[ -z \"\${$n+set}\" ]" || echo "delivered: $n"; done'

# The names table: REQUESTED, what the edge controller answers with (empty: what was
# asked for), and the verdict. The names asked for are refused in every recipe before
# korvun runs; a name that is part of one asked for is only a name.
names_table=$(cat <<'TABLE'
DB_USER,DB_PASSWORD|DB_USER,DB_PASSWORD,DB,PASSWORD|delivered DB_PASSWORD DB_USER
DB_USER|DB_USER,DB_PASSWORD,QUOTED_LINES|delivered DB_USER
DB,PASSWORD||delivered DB PASSWORD
TF_VAR_db_user||delivered TF_VAR_db_user
DB_USER,DB_PASSWORD|DB_USER|refused korvun's output
TABLE
)
for name in BASH_ENV ENV PATH IFS PS4 SHELLOPTS BASHOPTS CDPATH BASH_REMATCH LC_ALL \
    LD_PRELOAD LD_LIBRARY_PATH NODE_OPTIONS SSL_CERT_FILE SSL_CERT_DIR GITHUB_ENV \
    GITHUB_PATH RUNNER_TEMP INPUT_ATTEMPTS CI_JOB_TOKEN TF_LOG TF_CLI_ARGS \
    TFC_WORKLOAD_IDENTITY_TOKEN TERRAFORM KORVUN_BINARY KORVUN_PATH korvun_names kOrVuN_x; do
  names_table+=$'\n'"DB_USER,$name||refused before korvun ran"
done

unset "${candidates[@]}"
mkdir "$work/tmp"

# --- running each recipe ----------------------------------------------------------

# run_RECIPE REQUESTED KORVUN [VAR=VALUE...]: runs the recipe asking for REQUESTED with
# KORVUN as korvun; the log goes to $work/log and the names that reached the job to
# $work/delivered, one a line.
run_action() {
  mkdir -p "$work/runner-temp"
  : >"$work/github_env"
  : >"$work/github_output"
  env RUNNER_TEMP="$work/runner-temp" GITHUB_ENV="$work/github_env" \
    GITHUB_OUTPUT="$work/github_output" KORVUN_CLIENT_ID=urn:korvun:t1:workload:github_idtoken \
    KORVUN_SERVER_WORKLOAD_HOST=db.example.test KORVUN_SERVER_WORKLOAD_PORT=5432 \
    KORVUN_CREDENTIAL_NAMES="$1" KORVUN_PATH="$2" KORVUN_RETRY_DELAY_MS=10 "${@:3}" \
    bash action/korvun-action.sh >"$work/log" 2>&1
  local status=$?
  sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)<<ghadelimiter_.*/delivered: \1/p' "$work/github_env" \
    >"$work/delivered"
  return $status
}

# The template's before_script, as one text.
python3 - templates/korvun.gitlab-ci.yml "$work/before_script.sh" <<'PY'
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))[".korvun"]
open(sys.argv[2], "w").write("\n".join(job["before_script"]) + "\n")
PY

run_gitlab() {
  env CI_PROJECT_DIR="$work" KORVUN_TENANT=t1 KORVUN_CLIENT_ID=urn:korvun:t1:workload:gitlab_idtoken \
    KORVUN_ID_TOKEN="$KORVUN_TESTBED_GITLAB_ID_TOKEN" KORVUN_SERVER_WORKLOAD_HOST=db.example.test \
    KORVUN_SERVER_WORKLOAD_PORT=5432 KORVUN_CREDENTIAL_NAMES="$1" KORVUN_BINARY="$2" \
    KORVUN_RETRY_DELAY_MS=10 TMPDIR="$work/tmp" "${@:3}" \
    bash -eo pipefail -c "$(<"$work/before_script.sh")
$print_delivered >$work/delivered" >"$work/log" 2>&1
}

printf '#!/bin/sh\n%s >"$RECORD"\n' "$print_delivered" >"$work/terraform"
chmod +x "$work/terraform"

# The wrapper hands each credential NAME to terraform as TF_VAR_<name> too: those
# twins are left out of what it delivered.
run_terraform() {
  local status=0
  env RECORD="$work/record" TERRAFORM="$work/terraform" \
    TFC_WORKLOAD_IDENTITY_TOKEN="$KORVUN_TESTBED_TERRAFORM_ID_TOKEN" \
    KORVUN_CLIENT_ID=urn:korvun:t1:workload:terraform_idtoken \
    KORVUN_SERVER_WORKLOAD_HOST=db.example.test KORVUN_SERVER_WORKLOAD_PORT=5432 \
    KORVUN_CREDENTIAL_NAMES="$1" KORVUN_BINARY="$2" KORVUN_RETRY_DELAY_MS=10 "${@:3}" \
    sh templates/terraform/korvun-terraform.sh plan >"$work/log" 2>&1 || status=$?
  [[ ! -e $work/record ]] || awk '{ name[NR] = $2; twin["TF_VAR_" tolower($2)] = 1 }
    END { for (i = 1; i <= NR; i++) if (!(name[i] in twin)) print "delivered: " name[i] }' \
    "$work/record" >"$work/delivered"
  rm -f "$work/record"
  return $status
}

# verdict RECIPE REQUESTED KORVUN [VAR=VALUE...]: runs the recipe and prints its verdict.
verdict() {
  local recipe=$1 status=0
  shift
  rm -f "$work/delivered" "$work/marks"
  "run_$recipe" "$@" || status=$?
  if ((status == 0)); then
    echo "delivered $(sed 's/^delivered: //' "$work/delivered" | sort | paste -sd' ')"
  elif [[ -s $work/delivered ]]; then
    echo "status $status, yet delivered: $(paste -sd' ' "$work/delivered")"
  elif grep -q "did not finish within the step's bound" "$work/log"; then
    echo "ended by the bound"
  elif ((status == 1)) && [[ -e $work/marks ]]; then
    echo "refused korvun's output"
  elif ((status == 1)); then
    echo "refused before korvun ran"
  else
    echo "status $status"
  fi
}

fail() {
  echo "FAIL: $*"
  echo "== the recipe's output"
  cat "$work/log"
  exit 1
}

# expect_verdict WANTED RECIPE REQUESTED KORVUN [VAR=VALUE...]
expect_verdict() {
  local wanted=$1 got
  shift
  got=$(verdict "$@")
  printf '%-10s %-42s %s\n' "$1" "$2" "$got"
  [[ $got == "$wanted" ]] || fail "$1 asking for $2: $got, not $wanted"
  # (The action's masks name the values for the runner, which shows none of them.)
  ! grep -v '^::add-mask::' "$work/log" | grep -qF -e "$password_part" -e secret-value ||
    fail "a value reached the log"
  expect_no_marks
  rm -f "$work/marks"
}

# --- the cases --------------------------------------------------------------------

# A marked korvun that hangs until it is ended.
hung_korvun=$work/hung-korvun
printf '#!/bin/sh\necho "korvun ran" >>%q/marks\nexec sleep 60\n' "$work" >"$hung_korvun"
chmod +x "$hung_korvun"

attempt_cases() {
  local recipe=$1 started elapsed bound=KORVUN_TIMEOUT_SECONDS
  [[ $recipe != action ]] || bound=timeout-seconds
  echo "== a permanent fault: the edge controller answers PermissionDenied"
  expect_verdict "status 200" "$recipe" DB_USER,DB_PASSWORD "$build_dir/korvun"
  cat "$work/log"
  expect_in_log "rpc error: code = PermissionDenied desc = korvun-testbed: an injected fault"
  expect_in_log "attempt 1 of 3 failed with status 200, a fault another attempt does not mend: not tried again"
  expect_not_in_log "attempt 2"

  echo "== a transient fault: the edge controller answers Unavailable, then serves"
  expect_verdict "delivered DB_PASSWORD DB_USER" "$recipe" DB_USER,DB_PASSWORD "$build_dir/korvun"
  cat "$work/log"
  expect_in_log "rpc error: code = Unavailable desc = korvun-testbed: an injected fault"
  expect_in_log "attempt 1 of 3 failed with status 200, a transient fault: trying again in 0.0"
  expect_not_in_log "attempt 2"

  echo "== a korvun that hangs, KORVUN_TIMEOUT_SECONDS=1"
  started=$(date +%s%N)
  expect_verdict "ended by the bound" "$recipe" DB_USER,DB_PASSWORD "$hung_korvun" \
    KORVUN_TIMEOUT_SECONDS=1
  elapsed=$((($(date +%s%N) - started) / 1000000))
  cat "$work/log"
  echo "ended after $elapsed ms"
  ((elapsed < 5000)) || fail "the bound took $elapsed ms to end korvun"
  expect_in_log "korvun did not finish within the step's bound of 1 s ($bound), attempt 1 of 3: it was ended"
}

names_cases() {
  local recipe=$1 requested answer wanted korvun
  echo "== the names table"
  while IFS='|' read -r requested answer wanted; do
    korvun=$(hostile_korvun "${answer:-$requested}")
    expect_verdict "$wanted" "$recipe" "$requested" "$korvun"
    [[ -z $answer ]] || echo "           (the edge controller answers $answer)"
  done <<<"$names_table"
}

never_printed_cases() {
  local recipe=$1 what
  echo "== what korvun never prints"
  for what in $(printf '%s\n' "${!never_printed[@]}" | sort); do
    expect_verdict "refused korvun's output" "$recipe" DB_USER,DB_PASSWORD \
      "$(printing_korvun "$what")"
    echo "           ($what)"
  done
}

# Both tables as one pipeline, a job for each row, which gitlab-ci-local runs once.
gitlab_ci_local_case() {
  local project=$work/project row=0 requested answer wanted korvun verdicts=() job status
  mkdir "$project"
  cp templates/korvun.gitlab-ci.yml "$project/"
  printf 'include:\n  - local: korvun.gitlab-ci.yml\n' >"$project/.gitlab-ci.yml"
  # add_job REQUESTED KORVUN WANTED: a job asking for REQUESTED, KORVUN its korvun.
  add_job() {
    row=$((row + 1))
    cat >>"$project/.gitlab-ci.yml" <<JOB
row_$row:
  extends: .korvun
  allow_failure: true
  variables:
    KORVUN_CREDENTIAL_NAMES: "$1"
    KORVUN_BINARY: "$2"
  script:
    - '$print_delivered'
JOB
    verdicts[row]=$3
  }
  # Each row's own korvun, printing and marking files of its own.
  row_korvun() {
    cp "$work/printed" "$work/printed-$((row + 1))" 2>/dev/null || true
    sed -e "s|$work/marks|$work/marks-$((row + 1))|" -e "s|$work/printed|$work/printed-$((row + 1))|" \
      "$1" >"$work/korvun-$((row + 1))"
    chmod +x "$work/korvun-$((row + 1))"
    printf '%s' "$work/korvun-$((row + 1))"
  }
  while IFS='|' read -r requested answer wanted; do
    add_job "$requested" "$(row_korvun "$(hostile_korvun "${answer:-$requested}")")" "$wanted"
  done <<<"$names_table"
  for what in $(printf '%s\n' "${!never_printed[@]}" | sort); do
    add_job DB_USER,DB_PASSWORD "$(row_korvun "$(printing_korvun "$what")")" "refused korvun's output"
  done
  status=0
  gitlab_ci_local "$project" \
    --variable KORVUN_TENANT=t1 --variable KORVUN_CLIENT_ID=urn:korvun:t1:workload:gitlab_idtoken \
    --variable KORVUN_SERVER_WORKLOAD_HOST=db.example.test \
    --variable KORVUN_SERVER_WORKLOAD_PORT=5432 --variable KORVUN_RETRY_DELAY_MS=10 \
    --variable SSL_CERT_FILE="$SSL_CERT_FILE" \
    --variable KORVUN_ID_TOKEN="$KORVUN_TESTBED_GITLAB_ID_TOKEN" || status=$?
  ((status == 0)) || fail "gitlab-ci-local ended with $status"
  for job in $(seq "$row"); do
    local got finished
    # gitlab-ci-local pads the job names to the longest.
    finished=$(grep -E "^row_$job +finished in " "$work/log") || fail "row_$job did not finish"
    { grep -E "^row_$job +> delivered: " "$work/log" || true; } |
      sed -E "s/^row_$job +> delivered: //" | sort | paste -sd' ' >"$work/delivered-$job"
    if [[ $finished != *WARN* ]]; then
      got="delivered $(<"$work/delivered-$job")"
    elif [[ -n $(<"$work/delivered-$job") ]]; then
      got="failed, yet delivered: $(<"$work/delivered-$job")"
    elif [[ $finished == *"WARN 1 "* || $finished == *"WARN 1" ]]; then
      [[ -e $work/marks-$job ]] && got="refused korvun's output" || got="refused before korvun ran"
    else
      got="status ${finished##*WARN }"
    fi
    printf 'gitlab-ci-local row_%-3s %-42s %s\n' "$job" \
      "$(sed -n "/^row_$job:/,/BINARY/s/.*NAMES: \"\(.*\)\"/\1/p" "$project/.gitlab-ci.yml")" "$got"
    [[ $got == "${verdicts[job]}" ]] || fail "row_$job: $got, not ${verdicts[job]}"
  done
  ! grep -qF -e "$password_part" -e secret-value "$work/log" || fail "a value reached the log"
}

# A report of each cause korvun reports (docs/troubleshooting.md), with korvun's exit
# status and the verdict korvun_verdict must give it.
verdicts_case() {
  local status verdict report got failures=0 ec='unable to retrieve Credentials from Korvun Cloud: rpc error: code'
  local idp='Unable to authenticate to Korvun Cloud: failed to fetch Korvun token: Post "https://t1.id.us.korvun.cloud/connect/token"'
  korvun_fail() { echo "korvun_fail: $*"; exit 1; }
  # shellcheck source=../templates/korvun-attempts.sh
  source templates/korvun-attempts.sh
  while IFS='|' read -r status verdict report; do
    printf '%s' "$report" >"$work/report"
    got=$(korvun_verdict "$status" "$work/report")
    printf '%-5s %-3s %s\n' "$got" "$status" "$report"
    [[ $got == "$verdict" ]] || { echo "FAIL: not $verdict"; failures=$((failures + 1)); }
  done <<TABLE
200|retry|$ec = Unavailable desc = cannot connect to 127.0.0.1:443: Connection refused
200|retry|$ec = Unavailable desc = cannot connect to 127.0.0.1:443: Connection reset by peer
200|retry|$ec = Unavailable desc = no connection to t1.ec.us.korvun.cloud:443 within 20 s
200|retry|$ec = Unavailable desc = could not resolve host "t1.ec.us.korvun.cloud": no answer within 5000 ms
200|retry|$ec = Unavailable desc = unexpected HTTP status code received from server: 503 (Service Unavailable)
200|retry|$ec = Unavailable desc = korvun-testbed: an injected fault (--fail)
200|retry|$ec = DeadlineExceeded desc = Deadline Exceeded
200|retry|$ec = Unavailable desc = proxy "http://proxy:3128" refused a tunnel to t1.ec.us.korvun.cloud:443: 503 Service Unavailable
200|stop|$ec = Unavailable desc = proxy "http://proxy:3128" refused a tunnel to t1.ec.us.korvun.cloud:443: 403 Forbidden
200|stop|$ec = Unavailable desc = TLS handshake with t1.ec.us.korvun.cloud failed: certificate verify failed: unable to get local issuer certificate
200|stop|$ec = Unavailable desc = TLS handshake with t1.ec.us.korvun.cloud failed: the server selected no application protocol, h2 offered
200|stop|$ec = Unavailable desc = no trusted certificate authorities found: none of the bundles /etc/ssl/cert.pem exists
200|stop|$ec = PermissionDenied desc = workload not granted
200|stop|$ec = NotFound desc = no credential named "API_KEY"
200|stop|$ec = Unauthenticated desc = no access token
200|stop|$ec = InvalidArgument desc = credentials_request holds no list of names
200|stop|$ec = Unknown desc = unexpected content-type "text/html" received from server
200|stop|unable to retrieve Credentials from Korvun Cloud: cannot write the export lines: No space left on device
200|stop|unable to retrieve Credentials from Korvun Cloud: credential "db-password" cannot be exported: its name is not a shell variable name
200|stop|unable to retrieve Credentials from Korvun Cloud: unreadable credentials document from the edge controller: parse error at line 1, column 1: syntax error while parsing value - invalid literal
200|stop|unable to retrieve Credentials from Korvun Cloud: proxy "https://proxy": only http:// proxies can carry the edge controller connection, not https://
200|stop|unable to retrieve Credentials from Korvun Cloud: invalid edge controller address "t 1.ec.us.korvun.cloud:443": bad host
101|retry|$idp: cannot connect to 127.0.0.1:443: Connection refused
101|retry|$idp: could not resolve host "t9.id.us.korvun.cloud": no address
101|retry|$idp: no TLS handshake with t1.id.us.korvun.cloud within 10 s
101|retry|$idp: reading the reply from t1.id.us.korvun.cloud failed: the connection was closed before the reply ended
101|retry|$idp: sending the request to t1.id.us.korvun.cloud failed: Broken pipe
101|retry|$idp: gave up after 60 s without a complete reply
101|retry|Unable to authenticate to Korvun Cloud: github token service answered 503 Service Unavailable without a text "value"
101|retry|Unable to authenticate to Korvun Cloud: github token service answered 429 Too Many Requests without a text "value"
101|retry|Unable to authenticate to Korvun Cloud: github token service answered 502 Bad Gateway without a text "value"
101|retry|Unable to authenticate to Korvun Cloud: github token service answered 504 Gateway Timeout without a text "value"
101|stop|Unable to authenticate to Korvun Cloud: github token service answered 403 Forbidden without a text "value"
101|stop|Unable to authenticate to Korvun Cloud: github token service answered 404 Not Found without a text "value"
101|stop|$idp: TLS handshake with t1.id.us.korvun.cloud failed: certificate verify failed: certificate has expired
101|stop|$idp: Get "https://t1.id.us.korvun.cloud/": stopped after 10 redirects
101|stop|Unable to authenticate to Korvun Cloud: failed to read response body: the reply is larger than 4 MiB
101|stop|Unable to authenticate to Korvun Cloud: failed to unmarshal response: parse error at line 1, column 1: syntax error while parsing value - invalid literal
101|stop|Unable to authenticate to Korvun Cloud: github action not configured for id_token access
101|stop|Unable to authenticate to Korvun Cloud: invalid or unsupported Korvun ClientID identity type
101|stop|Unable to authenticate to Korvun Cloud: failed to fetch github id token: parse "ht tp://x": Bad scheme
101|stop|Unable to authenticate to Korvun Cloud: failed to fetch GCP ID Token: cannot read trusted certificates from SSL_CERT_FILE "/x": not a regular file
100|stop|Unable to authenticate to Korvun Cloud: invalid Korvun Client ID value
100|stop|Unable to authenticate to Korvun Cloud: invalid KORVUN_STACK_DOMAIN value: "https://x" holds "/"
1|stop|Required parameter(s) not provided
2|stop|flag provided but not defined: -retries
127|stop|korvun: not found
137|stop|
TABLE
  ((failures == 0)) || { echo "FAIL: $failures verdict(s) other than the table's"; exit 1; }
}

case $case_name in
  action | gitlab | terraform)
    attempt_cases "$case_name"
    names_cases "$case_name"
    never_printed_cases "$case_name" ;;
  gitlab_ci_local) gitlab_ci_local_case ;;
  verdicts) verdicts_case ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2 ;;
esac
echo PASS
