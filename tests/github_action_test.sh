#!/usr/bin/env bash
# usage: github_action_test.sh CASE BUILD_DIR SOURCE_DIR
#
# Runs action/korvun-action.sh as the GitHub runner would, against korvun-testbed:
# files for GITHUB_ENV and GITHUB_OUTPUT, a RUNNER_TEMP, the test bed's token service
# settings, and the step's standard output and error kept as the job log. Run inside
# scripts/netns-run.sh --host releases.example.test. CASE is one of
#   exports_to_later_steps    every value masked before anything is written, the
#                             files parse back to exactly the values served
#   output_only               export-env false: $GITHUB_ENV stays empty
#   korvun_fails.WHAT         korvun fails (WHAT: unknown_credential, status 200;
#                             unknown_tenant, 101; usage_error, 2); the step exits
#                             with its status, its message in the log, nothing written
#   download.WHAT             korvun from a release served over HTTPS on loopback:
#                             checked_release runs it, and so does
#                             release_of_the_action_ref (the release the action's
#                             tag names, found from where the runner put the
#                             action); wrong_checksum,
#                             unlisted_tarball and unknown_architecture fail before
#                             it runs
#   unreadable_output.WHAT    a stand-in for korvun prints lines korvun never prints
#                             (WHAT: name_not_a_variable, quote_not_closed,
#                             line_not_ended, word_a_shell_would_expand) or leaves
#                             out a credential asked for (requested_credential_missing):
#                             the step fails, writing nothing and showing no value
set -euo pipefail

case_name=$1
build_dir=$(cd "$2" && pwd)
source_dir=$(cd "$3" && pwd)
action=$source_dir/action/korvun-action.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# The credentials the test bed serves: names and values that a careless reader of
# export lines, of NAME<<DELIMITER files or of workflow commands would get wrong.
declare -A served=(
  [PLAIN]=plain-word_1.2
  [MULTI_LINE]=$'-----BEGIN TEST KEY-----\nsecond line of the key\n-----END TEST KEY-----\n'
  [DELIMITER_LINES]=$'before the marker\nEOF\nghadelimiter_00112233445566778899aabbccddeeff\nafter the marker'
  [PERCENT]='percent%25and%0Aliteral%'
  [COLONS]='::warning::this is no command'
  [QUOTES]=$'it\'s "quoted" `back` and \'\''
  [DOLLAR]='$HOME ${PATH} $(id) `id`'
  [BACKSLASH]='back\slash\\n and trailing\'
  [CARRIAGE_RETURN]=$'carriage\rreturn ends\r\n'
  [SPACES]='  spaced out value  '
  [UNICODE]='pässwörd ✓ ü'
  [CONTROLS]=$'tab\there escape\e[31m red'
  [EMPTY]=''
)
names_requested=$(printf '%s\n' "${!served[@]}" | sort | paste -sd,)

# The data of a workflow command, as the runner reads it.
command_data() {
  local text=${1//%/%25}
  text=${text//$'\r'/%0D}
  printf '%s' "${text//$'\n'/%0A}"
}

# Parses FILE in the runner's NAME=VALUE / NAME<<DELIMITER form into the array named
# by $2: lines end at LF only, a value's lines are joined with LF.
# shellcheck disable=SC2034  # `into` is assigned through the name reference
parse_runner_file() {
  local -n into=$2
  local line name delimiter value
  while IFS= read -r line; do
    if [[ $line == *"<<"* ]]; then
      name=${line%%<<*}
      delimiter=${line#*<<}
      value=""
      local first=true
      while true; do
        IFS= read -r line || { echo "no end line $delimiter for $name" >&2; return 1; }
        [[ $line == "$delimiter" ]] && break
        $first || value+=$'\n'
        value+=$line
        first=false
      done
      into[$name]=$value
    else
      into[${line%%=*}]=${line#*=}
    fi
  done <"$1"
}

start_services() {
  # shellcheck source=scripts/testbed-lib.sh
  source "$source_dir/scripts/testbed-lib.sh"
  # shellcheck source=tests/support/release_server.sh
  source "$source_dir/tests/support/release_server.sh"
  local args=()
  local name
  for name in "${!served[@]}"; do
    args+=(--credential "$name=${served[$name]}")
  done
  start_testbed "$build_dir" "${args[@]}"
}

# run_action LOG [VAR=VALUE...]: the script with the fake runner's files; its standard
# output and error go to LOG, an strace of its opens and writes to $work/trace. Prints
# the script's status.
run_action() {
  local log=$1
  shift
  mkdir -p "$work/runner-temp"
  : >"$work/github_env"
  : >"$work/github_output"
  local status=0
  # LeakSanitizer cannot run under ptrace: a sanitized korvun leaves leak checks to the
  # tests that run it untraced.
  env RUNNER_TEMP="$work/runner-temp" GITHUB_ENV="$work/github_env" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    GITHUB_OUTPUT="$work/github_output" KORVUN_CLIENT_ID=urn:korvun:t1:workload:github_idtoken \
    KORVUN_SERVER_WORKLOAD_HOST=db.example.test KORVUN_SERVER_WORKLOAD_PORT=5432 \
    KORVUN_PATH="$build_dir/korvun" "$@" \
    strace -f -qq -s 65536 -e trace=openat,write -o "$work/trace" \
    bash "$action" >"$log" 2>&1 || status=$?
  echo "== the step's log (status $status)" >&2
  cat "$log" >&2
  printf '%s' "$status"
}

# The line number in the trace of the first open of $1 for writing, or a number past
# every line when it is never opened.
first_write_open() {
  grep -n "openat(.*\"$1\", O_WRONLY" "$work/trace" | head -1 | cut -d: -f1 | grep . ||
    echo 999999999
}

last_mask_write() {
  grep -n 'write(1, "::add-mask::' "$work/trace" | tail -1 | cut -d: -f1
}

masks_precede_files() {
  local last
  last=$(last_mask_write)
  [[ -n $last ]] && ((last < $(first_write_open "$work/github_env"))) &&
    ((last < $(first_write_open "$work/github_output")))
}

# Every non-blank value and each non-blank line of it has its mask in the log.
every_value_masked() {
  local log=$1 name value line ok=0
  for name in "${!served[@]}"; do
    value=${served[$name]}
    [[ $value == *[![:space:]]* ]] || continue
    grep -qxF "::add-mask::$(command_data "$value")" "$log" ||
      { echo "no mask for $name" >&2; ok=1; }
    while IFS= read -r line; do
      [[ $line == *[![:space:]]* ]] || continue
      grep -qxF "::add-mask::$(command_data "$line")" "$log" ||
        { echo "no mask for a line of $name: $line" >&2; ok=1; }
    done <<<"${value//$'\r'/$'\n'}"
  done
  return $ok
}

no_mask_for_blank_text() {
  ! grep -qx '::add-mask::[[:space:]]*' "$1"
}

# No line of a value shows in the log but in its mask lines.
values_only_in_masks() {
  local log=$1 name line ok=0
  grep -v '^::add-mask::' "$log" >"$work/unmasked-log" || true
  for name in "${!served[@]}"; do
    while IFS= read -r line; do
      [[ $line == *[![:space:]]* ]] || continue
      if grep -qF -- "$line" "$work/unmasked-log"; then
        echo "the log shows a line of $name: $line" >&2
        ok=1
      fi
    done <<<"${served[$name]//$'\r'/$'\n'}"
  done
  return $ok
}

env_file_holds_the_served_values() {
  local -A read_back=()
  parse_runner_file "$work/github_env" read_back || return 1
  local name ok=0
  [[ ${#read_back[@]} -eq ${#served[@]} ]] || { echo "${#read_back[@]} variables written" >&2; ok=1; }
  for name in "${!served[@]}"; do
    if [[ ${read_back[$name]-unset} != "${served[$name]}" ]]; then
      echo "$name reads back as $(printf %q "${read_back[$name]-unset}")" >&2
      ok=1
    fi
  done
  return $ok
}

# The JSON of every served credential, written out by hand.
expected_json='{"BACKSLASH":"back\\slash\\\\n and trailing\\","CARRIAGE_RETURN":"carriage\rreturn ends\r\n","COLONS":"::warning::this is no command","CONTROLS":"tab\there escape\u001b[31m red","DELIMITER_LINES":"before the marker\nEOF\nghadelimiter_00112233445566778899aabbccddeeff\nafter the marker","DOLLAR":"$HOME ${PATH} $(id) `id`","EMPTY":"","MULTI_LINE":"-----BEGIN TEST KEY-----\nsecond line of the key\n-----END TEST KEY-----\n","PERCENT":"percent%25and%0Aliteral%","PLAIN":"plain-word_1.2","QUOTES":"it'"'"'s \"quoted\" `back` and '"''"'","SPACES":"  spaced out value  ","UNICODE":"pässwörd ✓ ü"}'

output_holds_the_json() {
  local -A read_back=()
  parse_runner_file "$work/github_output" read_back || return 1
  [[ ${#read_back[@]} -eq 1 && ${read_back[credentials]-} == "$expected_json" ]] || {
    echo "credentials output: ${read_back[credentials]-none}" >&2
    return 1
  }
}

# The text of the one-line masks in the log, as the runner reads them, longest first.
one_line_masks_longest_first() {
  local data
  sed -n 's/^::add-mask:://p' "$1" | while IFS= read -r data; do
    [[ $data == *%0[AD]* ]] && continue
    printf '%s\n' "${data//%25/%}"
  done | awk '{ print length($0) "\t" $0 }' | sort -rn -s | cut -f2-
}

# The credentials output, were a step to print it, shows each value as *** only: the
# runner's masking (each mask replaced, longest first) leaves nothing else of them.
output_shows_only_masks() {
  local -A read_back=()
  parse_runner_file "$work/github_output" read_back || return 1
  local text=${read_back[credentials]-} mask
  while IFS= read -r mask; do
    [[ -n $mask ]] && text=${text//"$mask"/***}
  done < <(one_line_masks_longest_first "$1")
  [[ $text =~ ^\{(\"[A-Z_]+\":\"(\*\*\*)?\",?)*\}$ ]] || {
    echo "the credentials output shows as $text" >&2
    return 1
  }
}

# korvun's own export lines, evaluated by a shell, give the served values: the
# table above is what korvun printed.
korvun_prints_the_served_values() (
  exports=$("$build_dir/korvun" credentials get -client_id urn:korvun:t1:workload:github_idtoken \
    -server_workload_host db.example.test -server_workload_port 5432 \
    -credential_names "$names_requested")
  eval "$exports"
  for name in "${!served[@]}"; do
    [[ ${!name} == "${served[$name]}" ]] || { echo "korvun printed $name otherwise" >&2; exit 1; }
  done
)

is_empty() { [[ ! -s $1 ]]; }
has_no_masks() { ! grep -q '^::add-mask::' "$1"; }
equals() { [[ $1 == "$2" ]]; }
log_has() { grep -qF -- "$2" "$1"; }
log_lacks() { ! log_has "$@"; }

fetch_case() {
  local export_env=$1 log=$work/log status
  start_services
  check "korvun prints the served values" korvun_prints_the_served_values
  status=$(run_action "$log" KORVUN_CREDENTIAL_NAMES="$names_requested" KORVUN_EXPORT_ENV="$export_env")
  check "the step succeeds" equals "$status" 0
  check "every value and each of its lines is masked" every_value_masked "$log"
  check "no blank mask" no_mask_for_blank_text "$log"
  check "the masks precede every write to the files" masks_precede_files
  check "values show only in masks" values_only_in_masks "$log"
  check "the output parses back to the values" output_holds_the_json
  check "the output shows only masks" output_shows_only_masks "$log"
  if [[ $export_env == true ]]; then
    check "GITHUB_ENV parses back to the values" env_file_holds_the_served_values
  else
    check "GITHUB_ENV stays empty" is_empty "$work/github_env"
  fi
}

korvun_fails_case() {
  local what=$1 log=$work/log status expected_status message settings=()
  case $what in
    unknown_credential)
      expected_status=200
      settings=("KORVUN_CREDENTIAL_NAMES=PLAIN,NOT_SERVED")
      message='no credential named "NOT_SERVED"'
      ;;
    unknown_tenant)
      expected_status=101
      settings=(KORVUN_CLIENT_ID=urn:korvun:t9:workload:github_idtoken)
      message='could not resolve host "t9.id.us.korvun.cloud"'
      ;;
    usage_error)
      expected_status=2
      settings=(KORVUN_SERVER_WORKLOAD_PORT=not-a-port)
      message='invalid value "not-a-port" for flag -server_workload_port'
      ;;
  esac
  start_services
  status=$(run_action "$log" "${settings[@]}")
  check "the step exits with korvun's status" equals "$status" "$expected_status"
  check "korvun's message is in the log" log_has "$log" "$message"
  check "nothing is masked" has_no_masks "$log"
  check "GITHUB_ENV stays empty" is_empty "$work/github_env"
  check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
}

# korvun printing what it never prints (a stand-in on the runner): the step fails
# without writing anything or showing the values.
unreadable_output_case() {
  local what=$1 log=$work/log status
  declare -A printed=(
    [name_not_a_variable]=$'export FIRST=first-secret-value\nexport NOT-A-NAME=second-secret-value\n'
    [quote_not_closed]=$'export FIRST=first-secret-value\nexport SECOND=\'second-secret-value\n'
    [line_not_ended]=$'export FIRST=first-secret-value\nexport SECOND=second-secret-value'
    [word_a_shell_would_expand]=$'export FIRST=first-secret-value\nexport SECOND=$(second-secret-value)\n'
    [requested_credential_missing]=$'export FIRST=first-secret-value\nexport SECOND=second-secret-value\n'
  )
  printf '%s' "${printed[$what]}" >"$work/printed"
  printf '#!/bin/sh\ncat %q\n' "$work/printed" >"$work/printing-korvun"
  chmod +x "$work/printing-korvun"
  status=$(run_action "$log" KORVUN_PATH="$work/printing-korvun" \
    KORVUN_CREDENTIAL_NAMES=FIRST,THIRD,SECOND)
  check "the step fails" equals "$status" 1
  local why=korvun
  [[ $what != requested_credential_missing ]] || why="korvun returned no THIRD"
  check "the log says why" log_has "$log" "$why"
  check "no value shows in the log" log_lacks "$log" secret-value
  check "GITHUB_ENV stays empty" is_empty "$work/github_env"
  check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
}

# The release files of version 9.8.7, made from the built korvun: the tarball for
# this machine and SHA256SUMS, spoiled as WHAT asks.
make_release() {
  local what=$1 folder
  folder=korvun-9.8.7-linux-$(uname -m)
  mkdir -p "$work/release/$folder"
  cp "$build_dir/korvun" "$work/release/$folder/korvun"
  tar -C "$work/release" -czf "$work/release/$folder.tar.gz" "$folder"
  (cd "$work/release" && sha256sum "$folder.tar.gz" >SHA256SUMS)
  case $what in
    wrong_checksum)
      # A tarball whose korvun would leave a mark if it ran.
      printf '#!/bin/sh\ntouch %q\n' "$work/spoiled-korvun-ran" >"$work/release/$folder/korvun"
      tar -C "$work/release" -czf "$work/release/$folder.tar.gz" "$folder"
      ;;
    unlisted_tarball)
      echo "$(sha256sum <"$work/release/$folder.tar.gz" | cut -d' ' -f1)  korvun-9.8.7-linux-other.tar.gz" \
        >"$work/release/SHA256SUMS"
      ;;
    unknown_architecture)
      mkdir "$work/bin"
      printf '#!/bin/sh\necho riscv64\n' >"$work/bin/uname"
      chmod +x "$work/bin/uname"
      ;;
  esac
  rm -r "${work:?}/release/$folder"
}

download_case() {
  local what=$1 log=$work/log status where=(KORVUN_VERSION=9.8.7
    KORVUN_RELEASE_URL=https://releases.example.test/)
  start_services
  make_release "$what"
  if [[ $what == release_of_the_action_ref ]]; then
    # Nothing but where the runner fetched the action to: the release of its tag.
    local tag_folder=$work/release/owner/korvun/releases/download/v9.8.7
    mkdir -p "$tag_folder"
    mv "$work/release/SHA256SUMS" "$work/release/"*.tar.gz "$tag_folder/"
    where=(GITHUB_SERVER_URL=https://releases.example.test
      GITHUB_ACTION_PATH=/home/runner/work/_actions/owner/korvun/v9.8.7)
  fi
  serve_release "$work/release"
  status=$(run_action "$log" KORVUN_PATH= "${where[@]}" KORVUN_CREDENTIAL_NAMES=PLAIN \
    CURL_CA_BUNDLE="$work/server-cert.pem" PATH="$work/bin:$PATH")
  case $what in
    checked_release | release_of_the_action_ref)
      check "the step succeeds" equals "$status" 0
      check "the downloaded korvun fetched the credential" log_has "$work/github_env" "${served[PLAIN]}"
      check "the download is gone afterwards" is_empty_dir "$work/runner-temp"
      ;;
    wrong_checksum | unlisted_tarball)
      check "the step fails" equals "$status" 1
      check "the log says why" log_has "$log" "does not match the SHA256SUMS of https://releases.example.test"
      check "the tarball's korvun never ran" test ! -e "$work/spoiled-korvun-ran"
      check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
      ;;
    unknown_architecture)
      check "the step fails" equals "$status" 1
      check "the log says why" log_has "$log" "no korvun release for this runner's architecture \"riscv64\""
      check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
      ;;
  esac
}

is_empty_dir() { [[ -z $(ls -A "$1") ]]; }

case $case_name in
  exports_to_later_steps) fetch_case true ;;
  output_only) fetch_case false ;;
  korvun_fails.*) korvun_fails_case "${case_name#korvun_fails.}" ;;
  download.*) download_case "${case_name#download.}" ;;
  unreadable_output.*) unreadable_output_case "${case_name#unreadable_output.}" ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
