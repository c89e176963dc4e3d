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
#                             action); wrong_checksum, unlisted_tarball,
#                             other_file_listed (SHA256SUMS lists a file at hand, not
#                             the tarball) and unknown_architecture fail before it runs;
#                             unsigned_release (no SHA256SUMS.sig),
#                             sums_changed_after_signing (they name a tarball
#                             made later) and signed_by_another_key (by a key that
#                             the repository's allowed_signers lacks) fail before anything
#                             of the release is unpacked or run; signers_as_lines
#                             (allowed-signers holds the lines, not a path) runs it;
#                             signers_neither (lines without the korvun-release
#                             principal) and no_version_on_a_branch_ref (no version,
#                             the action used at a branch) fail with one error before
#                             curl runs
#   unreadable_output.WHAT    a stand-in for korvun prints lines korvun never prints
#                             (WHAT: name_not_a_variable, quote_not_closed,
#                             line_not_ended, word_a_shell_would_expand) or leaves
#                             out a credential asked for (requested_credential_missing):
#                             the step fails, writing nothing and showing no value
#   awk.WHICH                 as exports_to_later_steps, with the awk of Debian (mawk),
#                             GNU (gawk) or Alpine (busybox)
#   long_value.WHAT           as exports_to_later_steps, for one long value (WHAT:
#                             one_line, 1 MiB; single_quotes, 256 KiB of them;
#                             many_lines, a bundle of lines)
#   unasked_names.WHAT        a stand-in for korvun returns names not asked for, some
#                             that would steer the job's programs (WHAT: asked_for, the
#                             names asked for; default_token, none asked for): only
#                             those asked for are handed on, the others named as dropped
#   refused_name.NAME         asking for NAME (BASH_ENV, LD_PRELOAD, TF_LOG, GITHUB_PATH,
#                             KORVUN_PATH) fails the step before korvun runs
#   hostile_message           korvun fails with a message holding workflow commands:
#                             the runner acts on none of them
#   other_system.OS           on a RUNNER_OS macOS or Windows runner the step fails at
#                             once, saying what to use instead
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

# The test bed, serving the table `served`: values that hold a line break on its command
# line, the others (which may be longer than one argument can be) in a file.
start_services() {
  # shellcheck source=scripts/testbed-lib.sh
  source "$source_dir/scripts/testbed-lib.sh"
  # shellcheck source=tests/support/release_server.sh
  source "$source_dir/tests/support/release_server.sh"
  local args=()
  local name
  : >"$work/credentials"
  for name in "${!served[@]}"; do
    if [[ ${served[$name]} == *$'\n'* ]]; then
      args+=(--credential "$name=${served[$name]}")
    else
      printf '%s=%s\n' "$name" "${served[$name]}" >>"$work/credentials"
    fi
  done
  start_testbed "$build_dir" --credentials-file "$work/credentials" "${args[@]}"
}

# Makes `served` one long value, as WHAT ($1) asks, with its JSON and the name asked for.
serve_long_value() {
  local value
  case $1 in
    one_line) value=$(head -c 786432 /dev/urandom | base64 -w0) ;;  # 1 MiB
    single_quotes) value=$(head -c 262144 /dev/zero | tr '\0' "'") ;;
    many_lines) value=$(head -c 72000 /dev/urandom | base64 -w64) ;;  # 1500 lines
  esac
  served=([LONG]=$value)
  names_requested=LONG
  expected_json="{\"LONG\":\"${value//$'\n'/\\n}\"}"
}

# Makes the step run with awk $1 (mawk, Debian's; gawk; busybox, Alpine's) as its awk.
awk_first() {
  mkdir "$work/awk"
  case $1 in
    busybox) printf '#!/bin/sh\nexec busybox awk "$@"\n' >"$work/awk/awk" ;;
    *) printf '#!/bin/sh\nexec %s "$@"\n' "$1" >"$work/awk/awk" ;;
  esac
  chmod +x "$work/awk/awk"
  step_path=$work/awk:$PATH
}

# A stand-in for korvun at $work/stand-in-korvun: it leaves the mark $work/korvun-ran,
# prints $1 on standard output and $2 on standard error, and exits with status $3.
stand_in_korvun() {
  printf '%s' "$1" >"$work/stand-in.out"
  printf '%s' "${2:-}" >"$work/stand-in.err"
  printf '#!/bin/sh\ntouch %q\ncat %q\ncat %q >&2\nexit %d\n' "$work/korvun-ran" \
    "$work/stand-in.out" "$work/stand-in.err" "${3:-0}" >"$work/stand-in-korvun"
  chmod +x "$work/stand-in-korvun"
}

korvun_never_ran() { [[ ! -e $work/korvun-ran ]]; }

# The PATH the step runs with.
step_path=$PATH

# run_action LOG [VAR=VALUE...]: the script with the fake runner's files; its standard
# output and error go to LOG, an strace of its opens and writes to $work/trace (paths in
# full, each write cut to its first 32 bytes, which show a mask line for what it is).
# Prints the script's status.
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
    KORVUN_PATH="$build_dir/korvun" KORVUN_RETRY_DELAY_MS=10 PATH="$step_path" "$@" \
    strace -f -qq -s 32 -e trace=openat,write -o "$work/trace" \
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

# Every file the step (korvun included) opened for writing is in its private folder
# under RUNNER_TEMP or one of the runner's files.
writes_stay_private() {
  local path ok=0
  while IFS= read -r path; do
    case $path in
      "$work"/runner-temp/korvun.*/* | "$work/github_env" | "$work/github_output" | /dev/null) ;;
      *) echo "the step wrote to $path" >&2; ok=1 ;;
    esac
  done < <(grep -E '^[0-9]+ +openat\(.*O_(WRONLY|RDWR|CREAT).* = [0-9]+$' "$work/trace" |
    sed -E 's/^[^"]*"([^"]*)".*/\1/')
  return $ok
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

# The non-blank lines of every served value, broken at CR and LF as the runner masks them.
value_lines() {
  local name
  for name in "${!served[@]}"; do
    printf '%s\n' "${served[$name]}"
  done | tr '\r' '\n' | grep '[^[:space:]]'
}

# Every non-blank value and each non-blank line of it has its mask in the log.
every_value_masked() {
  local name missing
  missing=$(comm -23 <({
    for name in "${!served[@]}"; do
      [[ ${served[$name]} != *[![:space:]]* ]] ||
        printf '::add-mask::%s\n' "$(command_data "${served[$name]}")"
    done
    value_lines | sed 's/%/%25/g; s/^/::add-mask::/'  # a line holds no CR or LF
  } | sort -u) <(sort -u "$1"))
  [[ -z $missing ]] || { echo "no mask: ${missing:0:300}" >&2; return 1; }
}

no_mask_for_blank_text() {
  ! grep -qx '::add-mask::[[:space:]]*' "$1"
}

# No line of a value shows in the log but in its mask lines.
values_only_in_masks() {
  local shown
  value_lines >"$work/value-lines"
  # awk's index, as grep -F takes minutes over a long pattern of one repeated character
  shown=$(grep -v '^::add-mask::' "$1" | awk 'NR == FNR { value[NR] = $0; next }
    { for (i in value) if (index($0, value[i])) print }' "$work/value-lines" -)
  [[ -z $shown ]] || { echo "the log shows a line of a value: ${shown:0:300}" >&2; return 1; }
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
  sed -n -e '/^::add-mask::/!d' -e '/%0[AD]/d' -e 's/^::add-mask:://' -e 's/%25/%/g' -e p "$1" |
    awk '{ print length($0) "\t" $0 }' | sort -rn -s | cut -f2-
}

# The credentials output, were a step to print it, shows each value as *** only: the
# runner's masking (each mask replaced, longest first) leaves nothing else of them.
output_shows_only_masks() {
  local -A read_back=()
  parse_runner_file "$work/github_output" read_back || return 1
  local text=${read_back[credentials]-} mask
  one_line_masks_longest_first "$1" >"$work/masks"
  while IFS= read -r mask; do
    [[ -n $mask ]] && text=${text//"$mask"/***}
  done <"$work/masks"
  [[ $text =~ ^\{(\"[A-Z_]+\":\"(\*\*\*)?\",?)*\}$ ]] || {
    echo "the credentials output shows as ${text:0:300}" >&2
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
  check "nothing is written outside the step's private folder" writes_stay_private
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
  stand_in_korvun "${printed[$what]}"
  status=$(run_action "$log" KORVUN_PATH="$work/stand-in-korvun" \
    KORVUN_CREDENTIAL_NAMES=FIRST,THIRD,SECOND)
  check "the step fails" equals "$status" 1
  local why=korvun
  [[ $what != requested_credential_missing ]] || why="korvun returned no THIRD"
  check "the log says why" log_has "$log" "$why"
  check "no value shows in the log" log_lacks "$log" secret-value
  check "GITHUB_ENV stays empty" is_empty "$work/github_env"
  check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
}

# A reply with names not asked for, some of which would steer later steps: BASH_ENV runs
# a file in every bash, LD_PRELOAD loads a library into every program, and a lower-case
# name could stand for a variable of a script.
declare -A reply=(
  [BASH_ENV]=/tmp/unasked-runs-in-every-bash.sh
  [FIRST]=first-secret-value
  [LD_PRELOAD]=/tmp/unasked-library.so
  [SECOND]=second-secret-value
  [TF_VAR_db_password]=third-secret-value
  [TOKEN]=token-secret-value
  [korvun_names]=''
)

# The names in the runner file $1, sorted, on one line.
names_in_file() {
  local -A read_back=()
  parse_runner_file "$1" read_back || return 1
  printf '%s\n' "${!read_back[@]}" | sort | paste -sd' '
}

# Each name of `reply` that the step handed on (in $work/github_env) has its value there.
handed_on_values_are_the_replys() {
  local -A read_back=()
  parse_runner_file "$work/github_env" read_back || return 1
  local name ok=0
  for name in "${!read_back[@]}"; do
    [[ ${read_back[$name]} == "${reply[$name]}" ]] || { echo "$name reads back otherwise" >&2; ok=1; }
  done
  return $ok
}

# No value of the names in $1 (space-separated) is in the log or the runner's files.
dropped_values_nowhere() {
  local name ok=0
  for name in $1; do
    [[ -n ${reply[$name]} ]] || continue
    if grep -qF -- "${reply[$name]}" "$2" "$work/github_env" "$work/github_output"; then
      echo "the value of $name was handed on or shown" >&2
      ok=1
    fi
  done
  return $ok
}

unasked_names_case() {
  local what=$1 log=$work/log status name lines="" settings=() kept json dropped
  case $what in
    asked_for)
      settings=(KORVUN_CREDENTIAL_NAMES=FIRST,TF_VAR_db_password)
      kept="FIRST TF_VAR_db_password"
      json='{"FIRST":"first-secret-value","TF_VAR_db_password":"third-secret-value"}'
      dropped="BASH_ENV LD_PRELOAD SECOND TOKEN korvun_names"
      ;;
    default_token)
      kept=TOKEN
      json='{"TOKEN":"token-secret-value"}'
      dropped="BASH_ENV FIRST LD_PRELOAD SECOND TF_VAR_db_password korvun_names"
      ;;
  esac
  for name in $(printf '%s\n' "${!reply[@]}" | LC_ALL=C sort); do
    lines+="export $name='${reply[$name]}'"$'\n'
  done
  stand_in_korvun "$lines"
  status=$(run_action "$log" KORVUN_PATH="$work/stand-in-korvun" "${settings[@]}")
  check "the step succeeds" equals "$status" 0
  check "GITHUB_ENV holds the names asked for only" equals "$(names_in_file "$work/github_env")" "$kept"
  check "GITHUB_ENV holds their values" handed_on_values_are_the_replys
  check "the output holds them only" equals "$(names_in_file "$work/github_output")" credentials
  local -A output=()
  parse_runner_file "$work/github_output" output
  check "the output's JSON holds them only" equals "${output[credentials]-}" "$json"
  check "the log names the dropped ones" log_has "$log" "dropped: $dropped"
  check "the dropped values are nowhere" dropped_values_nowhere "$dropped" "$log"
}

# Asking for a name that steers the job's programs fails before korvun runs.
refused_name_case() {
  local name=$1 log=$work/log status
  stand_in_korvun "export FIRST=first-secret-value"$'\n'"export $name=refused-secret-value"$'\n'
  status=$(run_action "$log" KORVUN_PATH="$work/stand-in-korvun" KORVUN_CREDENTIAL_NAMES="FIRST,$name")
  check "the step fails" equals "$status" 1
  check "the log says why" log_has "$log" "credential-names asks for $name, which would change how the job's programs run"
  check "korvun never ran" korvun_never_ran
  check "GITHUB_ENV stays empty" is_empty "$work/github_env"
  check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
}

# The workflow commands a runner acts on in the log $1, one a line: lines that begin
# with "::" (blanks before it aside) or hold "##[" anywhere, but for those between
# ::stop-commands::TOKEN and ::TOKEN::.
commands_acted_on() {
  local line token=""
  while IFS= read -r line; do
    if [[ -n $token ]]; then
      [[ $line != "::$token::" ]] || token=""
    elif [[ $line =~ ^[[:space:]]*::stop-commands::(.+)$ ]]; then
      token=${BASH_REMATCH[1]}
    elif [[ $line =~ ^[[:space:]]*:: || $line == *'##['* ]]; then
      printf '%s\n' "$line"
    fi
  done <"$1"
}

# korvun's failure message, from the service, holds workflow commands: the runner acts
# on none of them, only on the step's own ::error, whose data is the message.
hostile_message_case() {
  local log=$work/log status message
  message=$'edge controller: ::set-output name=x::y\n::add-mask::\n##[error]not korvun\'s\n  ::warning::100% hostile, really'
  stand_in_korvun "" "$message"$'\n' 200
  status=$(run_action "$log" KORVUN_PATH="$work/stand-in-korvun")
  check "the step exits with korvun's status" equals "$status" 200
  check "the runner acts on the step's error only" equals "$(commands_acted_on "$log")" \
    "::error title=korvun exited with status 200::$(command_data "$message")"
  check "the log shows the message as it is" log_has "$log" "::set-output name=x::y"
  check "GITHUB_ENV stays empty" is_empty "$work/github_env"
  check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
}

other_system_case() {
  local os=$1 log=$work/log status
  stand_in_korvun "export TOKEN=token-secret-value"$'\n'
  status=$(run_action "$log" KORVUN_PATH="$work/stand-in-korvun" RUNNER_OS="$os")
  check "the step fails" equals "$status" 1
  check "the log says why" log_has "$log" "this is a $os runner, and korvun runs on Linux only"
  check "the log says what runs instead" log_has "$log" "run this job on a Linux runner"
  check "korvun never ran" korvun_never_ran
  check "nothing is left in RUNNER_TEMP" is_empty_dir "$work/runner-temp"
  check "GITHUB_ENV stays empty" is_empty "$work/github_env"
  check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
}

# sign_release KEY: SHA256SUMS.sig over the release's SHA256SUMS, as scripts/release.sh
# signs, with the key KEY made here (the test's allowed_signers lists the key "release").
sign_release() {
  [[ -e $work/key-$1 ]] || ssh-keygen -q -t ed25519 -N '' -C "$1" -f "$work/key-$1"
  rm -f "$work/release/SHA256SUMS.sig"
  ssh-keygen -q -Y sign -n file -f "$work/key-$1" "$work/release/SHA256SUMS"
}

# The release files of version 9.8.7, made from the built korvun: the tarball for
# this machine, SHA256SUMS and its signature by the test's key, spoiled as WHAT asks.
make_release() {
  local what=$1 folder
  folder=korvun-9.8.7-linux-$(uname -m)
  mkdir -p "$work/release/$folder"
  cp "$build_dir/korvun" "$work/release/$folder/korvun"
  tar -C "$work/release" -czf "$work/release/$folder.tar.gz" "$folder"
  (cd "$work/release" && sha256sum "$folder.tar.gz" >SHA256SUMS)
  sign_release release
  echo "korvun-release namespaces=\"file\" $(cat "$work/key-release.pub")" >"$work/allowed_signers"
  case $what in
    wrong_checksum | other_file_listed | unsigned_release | sums_changed_after_signing | \
      signed_by_another_key)
      # A tarball whose korvun would leave a mark if it ran.
      printf '#!/bin/sh\ntouch %q\n' "$work/spoiled-korvun-ran" >"$work/release/$folder/korvun"
      tar -C "$work/release" -czf "$work/release/$folder.tar.gz" "$folder"
      ;;&
    other_file_listed)
      # Sums that hold the right line for a file the runner has, and none for the tarball.
      echo "a file at hand" >"$work/file-at-hand"
      sha256sum "$work/file-at-hand" >"$work/release/SHA256SUMS"
      ;;
    unlisted_tarball)
      echo "$(sha256sum <"$work/release/$folder.tar.gz" | cut -d' ' -f1)  korvun-9.8.7-linux-other.tar.gz" \
        >"$work/release/SHA256SUMS"
      ;;
    unsigned_release | sums_changed_after_signing | signed_by_another_key)
      # Sums that match the spoiled tarball: only the signature can tell.
      (cd "$work/release" && sha256sum "$folder.tar.gz" >SHA256SUMS)
      ;;
    unknown_architecture)
      mkdir "$work/bin"
      printf '#!/bin/sh\necho riscv64\n' >"$work/bin/uname"
      chmod +x "$work/bin/uname"
      ;;
  esac
  # The sums as they are now, signed (the sums' own checks sit behind a good signature),
  # but where the signature is what fails.
  case $what in
    unsigned_release) rm "$work/release/SHA256SUMS.sig" ;;
    sums_changed_after_signing) ;;
    *) sign_release release ;;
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
    mv "$work/release/SHA256SUMS"* "$work/release/"*.tar.gz "$tag_folder/"
    where=(GITHUB_SERVER_URL=https://releases.example.test
      GITHUB_ACTION_PATH=/home/runner/work/_actions/owner/korvun/v9.8.7)
  fi
  case $what in
    no_version_on_a_branch_ref)
      # Used at a branch: no release is named, and none is looked for.
      where=(GITHUB_SERVER_URL=https://releases.example.test
        GITHUB_ACTION_PATH=/home/runner/work/_actions/owner/korvun/main) ;;
  esac
  serve_release "$work/release"
  # A curl that leaves a mark before it runs.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\ntouch %q\nexec %q "$@"\n' "$work/curl-ran" "$(command -v curl)" >"$work/bin/curl"
  chmod +x "$work/bin/curl"
  # The test's key signs; only signed_by_another_key leaves the action its own
  # allowed_signers, which lacks that key.
  local signers=$work/allowed_signers
  case $what in
    signed_by_another_key) signers="" ;;
    signers_as_lines) signers=$(<"$work/allowed_signers") ;;
    signers_neither) signers="release namespaces=\"file\" $(cat "$work/key-release.pub")" ;;
  esac
  status=$(run_action "$log" KORVUN_PATH= "${where[@]}" KORVUN_CREDENTIAL_NAMES=PLAIN \
    KORVUN_ALLOWED_SIGNERS="$signers" CURL_CA_BUNDLE="$work/server-cert.pem" \
    PATH="$work/bin:$PATH")
  case $what in
    checked_release | release_of_the_action_ref)
      check "the step succeeds" equals "$status" 0
      check "the downloaded korvun fetched the credential" log_has "$work/github_env" "${served[PLAIN]}"
      check "the download is gone afterwards" is_empty_dir "$work/runner-temp"
      ;;
    wrong_checksum | unlisted_tarball | other_file_listed)
      check "the step fails" equals "$status" 1
      check "the log says why" log_has "$log" "does not match the SHA256SUMS of https://releases.example.test"
      check "the tarball's korvun never ran" test ! -e "$work/spoiled-korvun-ran"
      check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
      ;;
    unsigned_release | sums_changed_after_signing | signed_by_another_key)
      local why="is not signed by the korvun-release key of ${signers:-$source_dir/action/../allowed_signers}"
      [[ $what != unsigned_release ]] || why="the release at https://releases.example.test has no signature SHA256SUMS.sig"
      check "the step fails" equals "$status" 1
      check "the log says why" log_has "$log" "$why"
      check "nothing of the release was unpacked" nothing_unpacked "korvun-9.8.7-linux-$(uname -m)"
      check "the tarball's korvun never ran" test ! -e "$work/spoiled-korvun-ran"
      check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
      ;;
    unknown_architecture)
      check "the step fails" equals "$status" 1
      check "the log says why" log_has "$log" "no korvun release for this runner's architecture \"riscv64\""
      check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
      ;;
    signers_as_lines)
      check "the step succeeds" equals "$status" 0
      check "the downloaded korvun fetched the credential" log_has "$work/github_env" "${served[PLAIN]}"
      ;;
    signers_neither | no_version_on_a_branch_ref)
      local why="allowed-signers is neither a readable allowed_signers file nor allowed_signers lines: no line of it names the principal korvun-release with a public key"
      [[ $what == signers_neither ]] ||
        why="set version (the korvun release to download) or korvun-path: the ref this action is used at, main, is not a release tag such as v1.2.3"
      check "the step fails" equals "$status" 1
      check "the log says why, once" equals "$(grep '^::error' "$log")" "::error title=korvun action::$why"
      check "nothing was downloaded" test ! -e "$work/curl-ran"
      check "GITHUB_OUTPUT stays empty" is_empty "$work/github_output"
      ;;
  esac
}

is_empty_dir() { [[ -z $(ls -A "$1") ]]; }

# No file in the folder $1 was opened for writing, as unpacking the tarball would.
nothing_unpacked() {
  ! grep -E 'openat\(.*O_(WRONLY|RDWR)' "$work/trace" | grep -qF "$1/"
}

case $case_name in
  exports_to_later_steps) fetch_case true ;;
  output_only) fetch_case false ;;
  korvun_fails.*) korvun_fails_case "${case_name#korvun_fails.}" ;;
  download.*) download_case "${case_name#download.}" ;;
  unreadable_output.*) unreadable_output_case "${case_name#unreadable_output.}" ;;
  awk.*) awk_first "${case_name#awk.}" && fetch_case true ;;
  long_value.*) serve_long_value "${case_name#long_value.}" && fetch_case true ;;
  unasked_names.*) unasked_names_case "${case_name#unasked_names.}" ;;
  refused_name.*) refused_name_case "${case_name#refused_name.}" ;;
  hostile_message) hostile_message_case ;;
  other_system.*) other_system_case "${case_name#other_system.}" ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
