#!/bin/sh
# usage: korvun-terraform.sh TERRAFORM_ARGS...
#
# Runs terraform with a server workload's credentials, fetched by korvun with the
# identity token the run's platform issued: HCP Terraform and Terraform Enterprise set
# TFC_WORKLOAD_IDENTITY_TOKEN in a run whose workspace sets the environment variable
# TFC_WORKLOAD_IDENTITY_AUDIENCE to the identity provider's URL,
# https://<tenant>.id.<stack domain>. Each credential NAME reaches terraform twice: as
# the environment variable NAME (for providers that read one) and as TF_VAR_<name in
# lower case>, the value of the input variable of that name (declare it with
# `sensitive = true`). Then the script becomes terraform (exec), whose status it ends
# with.
#
# Settings, from the environment:
#   KORVUN_CLIENT_ID             the client ID URN, of identity type terraform_idtoken
#   KORVUN_SERVER_WORKLOAD_HOST  the server workload's host
#   KORVUN_SERVER_WORKLOAD_PORT  the server workload's port
#   KORVUN_CREDENTIAL_NAMES      the credentials, separated by commas (TOKEN)
#   KORVUN_ID_TOKEN              the identity token (TFC_WORKLOAD_IDENTITY_TOKEN)
#   KORVUN_BINARY                the korvun to run (korvun, found on PATH)
#   KORVUN_ATTEMPTS              how often korvun is tried at most (3; 1: once)
#   KORVUN_TIMEOUT_SECONDS       the bound on all attempts together (300)
#   TERRAFORM                    the terraform to run (terraform)
#
# Only the credentials named reach terraform: other names korvun returns are named on
# standard error and dropped. Fails before terraform runs, with korvun's status and
# message when korvun fails, and with status 1 when a setting is missing, a name asked
# for changes how programs run (BASH_ENV, PATH, LD_*, TF_* but TF_VAR_*, KORVUN_*,
# TERRAFORM, ...: see korvun_refusal below; checked before korvun runs), a line korvun
# printed is not an export as korvun writes one (checked before any is evaluated), or a
# named credential did not arrive. korvun is tried again after a fault another attempt
# may mend (see korvun_verdict below), each failed attempt's messages shown with its
# number, within KORVUN_TIMEOUT_SECONDS for all attempts. It never prints a value and
# turns tracing off. Runs in any POSIX sh.
set -eu
set +x

korvun_say() { printf 'korvun-terraform: %s\n' "$*" >&2; }
korvun_fail() { korvun_say "$*"; exit 1; }
korvun_show_report() { cat "$1" >&2; }
# korvun-names.sh, copied by scripts/generate-recipes.sh: edit it there
# The credential names of korvun's CI recipes: which may be asked for, and which of
# korvun's export lines reach the job's shell. scripts/generate-recipes.sh copies this
# file into the GitLab template and the Terraform wrapper, so that each stays one
# file; edit it here and run the script.
#
# POSIX sh (BusyBox sh, dash, bash). The recipe defines korvun_fail MESSAGE, which
# says why and exits 1, and korvun_say MESSAGE. Every variable set here begins with
# korvun_, a prefix no credential may take.

# korvun_refusal NAME: prints why no credential may take NAME, and fails (prints
# nothing) for a name a credential may take. One rule for every recipe: the GitHub
# Action hands credentials to every later step of the job, the GitLab template to the
# job's shell and the Terraform wrapper to terraform, and each of these reads the
# variables below.
korvun_refusal() {
  case $1 in
    BASH_ENV | ENV) echo "every shell the job starts runs the file it names" ;;
    PATH | CDPATH) echo "it decides which programs the job runs" ;;
    IFS | PS4 | SHELLOPTS | BASHOPTS | BASH_REMATCH | LC_ALL)
      echo "it changes how the job's shells read and run commands" ;;
    LD_*) echo "it makes the dynamic linker load other code into every program" ;;
    NODE_OPTIONS) echo "every Node.js program the job runs takes it as options" ;;
    SSL_CERT_FILE | SSL_CERT_DIR) echo "it changes which authorities the job's programs trust" ;;
    GITHUB_* | RUNNER_* | INPUT_*) echo "it is the GitHub runner's, read by the action and later steps" ;;
    CI_*) echo "it is GitLab's, read by the job and its tools" ;;
    TF_VAR_*) return 1 ;;
    TF_* | TFC_WORKLOAD_IDENTITY_TOKEN | TERRAFORM)
      echo "it is terraform's or the Terraform wrapper's: it changes how terraform runs" ;;
    [Kk][Oo][Rr][Vv][Uu][Nn]_*) echo "it is korvun's or its recipes' own" ;;
    *) return 1 ;;
  esac
}

# korvun_take_requested LIST: LIST is KORVUN_CREDENTIAL_NAMES, names separated by
# commas. Sets korvun_names to them separated by spaces, and unsets each, so that a
# value set before cannot pass for a fetched one. Fails for a list that is not made of
# shell variable names, and for a refused name, before korvun runs.
korvun_take_requested() {
  # Checked here, so that the unquoted expansions of the names below only split them.
  case $1 in
    "" | *[!A-Za-z0-9_,]* | ,* | *, | *,,* | [0-9]* | *,[0-9]*)
      korvun_fail "KORVUN_CREDENTIAL_NAMES is not a list of shell variable names separated by commas" ;;
  esac
  korvun_names=$(printf '%s' "$1" | tr , ' ')
  for korvun_name in $korvun_names; do
    if korvun_why=$(korvun_refusal "$korvun_name"); then
      korvun_fail "no credential may be named $korvun_name: $korvun_why"
    fi
  done
  # shellcheck disable=SC2086 # checked above: the expansion only splits the names
  unset $korvun_names
}

# korvun_read_output FILE: prints FILE, korvun's output; fails when its last line does
# not end, as no line korvun prints does.
korvun_read_output() {
  [ ! -s "$1" ] || [ -z "$(tail -c 1 "$1")" ] || korvun_fail "korvun's last line does not end"
  cat "$1"
}

# korvun_keep_requested OUTPUT: OUTPUT is what korvun printed, "export NAME=WORD" lines
# whose WORD is either made of [A-Za-z0-9@%+=:,./_-] or single-quoted, going on over
# lines, with each "'" of the value written as '\''. Prints the lines of the names in
# korvun_names unchanged, for the caller to evaluate, and says which other names
# arrived and were dropped (never a value). Fails, before anything is evaluated, when
# a line is not such an export.
korvun_keep_requested() {
  [ -z "$1" ] || printf '%s\n' "$1" | korvun_filter_lines
}

# The filter of korvun_keep_requested, lines on standard input; a subshell, so that
# the field splitting set up by korvun_quoted_rest stays in it.
korvun_filter_lines() (
  korvun_open=false # inside a value that goes on at the next line
  while IFS= read -r korvun_line; do
    if $korvun_open; then
      korvun_quoted_rest "$korvun_line" 0
    else
      korvun_export_line "$korvun_line"
    fi
    ! $korvun_keep || printf '%s\n' "$korvun_line"
  done
  ! $korvun_open || korvun_fail "korvun printed an export whose value has no closing quote"
)

# korvun_export_line LINE: the first line of an export; sets korvun_keep and
# korvun_open. The word is found by patterns anchored at the line's start, whose cost
# grows with the line's length alone, as does korvun_quoted_rest's.
korvun_export_line() {
  case $1 in
    "export "[A-Za-z_]*=*) ;;
    *) korvun_fail "korvun printed a line other than an export of a credential" ;;
  esac
  korvun_word=${1#export }
  korvun_name=${korvun_word%%=*}
  case $korvun_name in
    *[!A-Za-z0-9_]*) korvun_fail "korvun printed a line other than an export of a credential" ;;
  esac
  case " $korvun_names " in
    *" $korvun_name "*) korvun_keep=true ;;
    *)
      korvun_keep=false
      korvun_say "korvun returned $korvun_name, which KORVUN_CREDENTIAL_NAMES does not name: dropped" ;;
  esac
  case $korvun_word in
    "$korvun_name='"*) korvun_quoted_rest "$1" 3 ;;
    "$korvun_name=" | *[!A-Za-z0-9@%+=:,./_-]*) korvun_not_one_word ;;
    *) korvun_open=false ;;
  esac
}

korvun_not_one_word() {
  korvun_fail "korvun printed an export of $korvun_name whose value is not one shell word"
}

# korvun_quoted_rest TEXT POSITION: TEXT is a line within a value's single quotes
# (POSITION 0), or an export line whose first "'" opens its value (POSITION 3). Sets
# korvun_open to whether the value goes on at the next line: it may end only with the
# closing "'" at the end of TEXT. Split at each "'", a value's own "'" (written '\'')
# reads as the fields "\" and "" followed by the text after it, and the closing "'" as
# "" at the end; the "." appended keeps that last empty field, which splitting would
# drop.
korvun_quoted_rest() {
  korvun_open=true
  case $1 in *\'*) ;; *) return ;; esac
  set -f
  IFS=\'
  # Of the next field: 0 inside the quotes, 1 after a closing quote, 2 after the
  # escaped quote of '\'', 3 the export's "export NAME=".
  korvun_position=$2
  for korvun_field in $1.; do
    $korvun_open || korvun_not_one_word
    case $korvun_position$korvun_field in
      0*) korvun_position=1 ;;
      3*) korvun_position=0 ;;
      "1\\") korvun_position=2 ;;
      1.) korvun_open=false ;;
      2) korvun_position=0 ;;
      *) korvun_not_one_word ;;
    esac
  done
  unset IFS
  set +f
}

# korvun_check_returned: fails naming the first name in korvun_names that is unset.
korvun_check_returned() {
  for korvun_name in $korvun_names; do
    eval "[ -n \"\${$korvun_name+set}\" ]" || korvun_fail "korvun returned no $korvun_name"
  done
}
# end of korvun-names.sh
# korvun-attempts.sh, copied by scripts/generate-recipes.sh: edit it there
# How korvun's CI recipes run korvun: a bounded number of attempts, trying again only
# after a fault that another attempt can mend, within a bound on the whole step.
# korvun itself makes one attempt and leaves retrying to its caller, which knows how
# long its job may wait. scripts/generate-recipes.sh copies this file into the GitLab
# template and the Terraform wrapper; the GitHub Action reads it where it lies. Edit it
# here and run the script.
#
# POSIX sh (BusyBox sh, dash, bash). The recipe defines korvun_fail MESSAGE, which
# says why and exits 1, korvun_say MESSAGE, and korvun_show_report FILE, which shows
# korvun's messages of a failed attempt as the recipe shows them. Every variable set
# here begins with korvun_.

# korvun_verdict STATUS FILE: prints retry when korvun's exit STATUS and its messages
# in FILE show a fault another attempt may mend, and stop otherwise. Decided by the
# table below, one row a cause korvun reports: STATUSES (comma-separated exit
# statuses), VERDICT and PATTERN, a shell pattern matched against the messages. The
# first row whose statuses hold the status and whose pattern matches decides; no row
# matching (another status: korvun not found, killed) means stop. A report names its
# context first and its cause after it, so the causes met beneath others (a
# connection's, a certificate's) come before those of the stages (an rpc error's code),
# which may wrap them: an Unavailable call whose reason is an untrusted certificate
# stays untrusted however often it is tried.
korvun_verdict() {
  korvun_report=$(cat "$2")
  while read -r korvun_statuses korvun_row_verdict korvun_pattern; do
    case ,$korvun_statuses, in *,"$1",*) ;; *) continue ;; esac
    # shellcheck disable=SC2254 # the row's pattern is a pattern
    case $korvun_report in
      $korvun_pattern)
        echo "$korvun_row_verdict"
        return ;;
    esac
  done <<'TABLE'
1,2,100     stop   *
101,200     stop   *certificate verify failed*
101,200     stop   *no trusted certificate authorities found*
101,200     stop   *cannot read trusted certificates*
101,200     stop   *no certificate in *
101,200     stop   *cannot look up trusted certificates*
101,200     stop   *the server selected no application protocol*
101,200     stop   *only http:// proxies*
101,200     retry  * refused a tunnel to *: 50[234]*
101,200     stop   * refused a tunnel to *
101,200     retry  * gave no tunnel to *
101,200     retry  *could not resolve host *
101,200     retry  *cannot connect to *
101,200     retry  *no connection to * within *
101,200     retry  *no TLS handshake with * within *
101,200     stop   *TLS handshake with *
101,200     stop   *cannot set up TLS*
101,200     retry  *gave up after * s without a complete reply*
101,200     retry  *reading the reply from * failed: *
101,200     retry  *sending the request to * failed: *
101,200     stop   *redirect*
101,200     stop   *the reply is larger than *
101,200     stop   *the reply inflates to *
101,200     stop   *gzip data*
101,200     stop   *parse error at line *
101,200     stop   *cannot unmarshal *
101,200     stop   *parse "*
101,200     stop   *unsupported protocol scheme*
101,200     stop   *invalid header field value*
101,200     stop   *out of memory*
101         retry  *github token service answered 429*
101         retry  *github token service answered 50[234]*
101         stop   *github token service answered *
101         stop   *
200         retry  *rpc error: code = Unavailable desc = *
200         retry  *rpc error: code = DeadlineExceeded desc = *
200         stop   *rpc error: code = *
200         stop   *cannot write the export lines*
200         stop   *cannot be exported*
200         stop   *
TABLE
  echo stop
}

# korvun_take_attempt_settings ATTEMPTS_NAME TIMEOUT_NAME: checks KORVUN_ATTEMPTS (3: a
# whole number from 1, which turns retrying off, to 10) and KORVUN_TIMEOUT_SECONDS
# (300: from 1 to 86400), failing with the recipe's name of the one that is not, the
# name its messages use; and KORVUN_RETRY_DELAY_MS (1000), the first wait's base in
# milliseconds.
korvun_take_attempt_settings() {
  korvun_attempts_setting=$1 korvun_timeout_setting=$2
  korvun_attempts=${KORVUN_ATTEMPTS:-3}
  korvun_timeout=${KORVUN_TIMEOUT_SECONDS:-300}
  korvun_delay_ms=${KORVUN_RETRY_DELAY_MS:-1000}
  korvun_whole_number "$korvun_attempts" 1 10 ||
    korvun_fail "set $1 to a whole number from 1 (no retrying) to 10, not \"$korvun_attempts\""
  korvun_whole_number "$korvun_timeout" 1 86400 ||
    korvun_fail "set $2 to a whole number of seconds from 1 to 86400, not \"$korvun_timeout\""
  korvun_whole_number "$korvun_delay_ms" 0 60000 ||
    korvun_fail "set KORVUN_RETRY_DELAY_MS to a whole number of milliseconds from 0 to 60000, not \"$korvun_delay_ms\""
}

# korvun_whole_number TEXT LOW HIGH: TEXT is a decimal number from LOW to HIGH.
korvun_whole_number() {
  case $1 in "" | *[!0-9]* | 0?*) return 1 ;; esac
  [ ${#1} -le 6 ] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}

# korvun_backoff_ms ATTEMPT: the wait after failed attempt ATTEMPT, exponential with
# full jitter: a random time from d to 2d, d the base doubled for each attempt before,
# up to 16 times the base. Random, so that the jobs a fault failed together do not
# come back together.
korvun_backoff_ms() {
  korvun_step=$korvun_delay_ms
  korvun_n=1
  while [ "$korvun_n" -lt "$1" ] && [ "$korvun_n" -lt 5 ]; do
    korvun_step=$((korvun_step * 2))
    korvun_n=$((korvun_n + 1))
  done
  korvun_random=$(od -An -N2 -tu2 /dev/urandom | tr -d ' \n')
  echo $((korvun_step + korvun_step * korvun_random / 65536))
}

# korvun_bounded SECONDS OUT ERR COMMAND...: runs COMMAND with its standard output in
# the file OUT and its standard error in ERR, and kills it once SECONDS have passed;
# returns its status, and leaves the file ERR.timed-out when it was killed.
korvun_bounded() {
  korvun_limit=$1 korvun_out=$2 korvun_err=$3
  shift 3
  rm -f "$korvun_err.timed-out" "$korvun_err.done"
  "$@" >"$korvun_out" 2>"$korvun_err" &
  korvun_pid=$!
  korvun_watchdog $((korvun_limit * 1000)) "$korvun_pid" "$korvun_err" >/dev/null 2>&1 &
  korvun_watcher=$!
  korvun_status=0
  wait "$korvun_pid" 2>/dev/null || korvun_status=$? # no "Killed" from the shell
  : >"$korvun_err.done"
  wait "$korvun_watcher" || true
  rm -f "$korvun_err.done"
  return "$korvun_status"
}

# korvun_watchdog MILLISECONDS PID ERR, run in the background: kills PID, leaving the
# file ERR.timed-out, once MILLISECONDS have passed, unless the file ERR.done shows
# first that it ended. It looks after 10 ms, then at doubling steps up to every 80 ms,
# so that a quick run waits little for it, and ends by itself: no signal to it can
# leave a sleep of it running, and it kills nothing once PID is done.
korvun_watchdog() {
  korvun_waited=0 korvun_tick=10
  while [ ! -e "$3.done" ]; do
    if [ "$korvun_waited" -ge "$1" ]; then
      : >"$3.timed-out"
      kill -KILL "$2"
      return
    fi
    sleep "0.$(printf '%03d' "$korvun_tick")"
    korvun_waited=$((korvun_waited + korvun_tick))
    [ "$korvun_tick" -ge 80 ] || korvun_tick=$((korvun_tick * 2))
  done
}

# korvun_run DIR COMMAND...: runs COMMAND, korvun, up to KORVUN_ATTEMPTS times while it
# fails with a fault another attempt may mend, waiting korvun_backoff_ms between, all
# within KORVUN_TIMEOUT_SECONDS from the first attempt; takes the settings
# korvun_take_attempt_settings checked. Only a successful attempt's output is kept,
# in DIR/out; the last attempt's messages are in DIR/err. Each failed attempt's messages
# are shown with korvun_show_report, followed by its number and what comes next.
# Returns korvun's status; fails when the bound ends an attempt.
korvun_run() {
  korvun_dir=$1
  shift
  korvun_deadline=$(($(date +%s) + korvun_timeout))
  korvun_attempt=1
  while :; do
    korvun_status=0
    korvun_bounded $((korvun_deadline - $(date +%s))) "$korvun_dir/out" "$korvun_dir/err" "$@" ||
      korvun_status=$?
    [ "$korvun_status" -eq 0 ] && return 0
    rm -f "$korvun_dir/out" # nothing of a failed attempt reaches the job
    korvun_show_report "$korvun_dir/err"
    [ ! -e "$korvun_dir/err.timed-out" ] ||
      korvun_fail "korvun did not finish within the step's bound of $korvun_timeout s ($korvun_timeout_setting), attempt $korvun_attempt of $korvun_attempts: it was ended"
    korvun_outcome="attempt $korvun_attempt of $korvun_attempts failed with status $korvun_status"
    if [ "$(korvun_verdict "$korvun_status" "$korvun_dir/err")" = stop ]; then
      korvun_say "$korvun_outcome, a fault another attempt does not mend: not tried again"
      return "$korvun_status"
    fi
    if [ "$korvun_attempt" -ge "$korvun_attempts" ]; then
      korvun_say "$korvun_outcome, a transient fault, and was the last ($korvun_attempts_setting)"
      return "$korvun_status"
    fi
    korvun_wait=$(korvun_backoff_ms "$korvun_attempt")
    if [ $(($(date +%s) * 1000 + korvun_wait)) -ge $((korvun_deadline * 1000)) ]; then
      korvun_say "$korvun_outcome, a transient fault; no time is left for another within $korvun_timeout s ($korvun_timeout_setting)"
      return "$korvun_status"
    fi
    korvun_seconds=$((korvun_wait / 1000)).$(printf '%03d' $((korvun_wait % 1000)))
    korvun_say "$korvun_outcome, a transient fault: trying again in $korvun_seconds s"
    sleep "$korvun_seconds"
    korvun_attempt=$((korvun_attempt + 1))
  done
}
# end of korvun-attempts.sh

for korvun_setting in KORVUN_CLIENT_ID KORVUN_SERVER_WORKLOAD_HOST KORVUN_SERVER_WORKLOAD_PORT; do
  eval "[ -n \"\${$korvun_setting:-}\" ]" || korvun_fail "set $korvun_setting"
done
korvun_take_requested "${KORVUN_CREDENTIAL_NAMES:-TOKEN}"
korvun_take_attempt_settings KORVUN_ATTEMPTS KORVUN_TIMEOUT_SECONDS
korvun_id_token=${KORVUN_ID_TOKEN:-${TFC_WORKLOAD_IDENTITY_TOKEN:-}}
[ -n "$korvun_id_token" ] ||
  korvun_fail "no identity token: set TFC_WORKLOAD_IDENTITY_AUDIENCE in the workspace, or KORVUN_ID_TOKEN"
if [ -n "${KORVUN_BINARY:-}" ]; then
  [ -x "$KORVUN_BINARY" ] || korvun_fail "KORVUN_BINARY \"$KORVUN_BINARY\" is not an executable file"
else
  KORVUN_BINARY=$(command -v korvun) ||
    korvun_fail "korvun is not on PATH: install it, or set KORVUN_BINARY to its path"
fi

korvun_run_dir=$(mktemp -d)
korvun_status=0
korvun_run "$korvun_run_dir" "$KORVUN_BINARY" credentials get \
  -client_id "$KORVUN_CLIENT_ID" \
  -id_token "$korvun_id_token" \
  -server_workload_host "$KORVUN_SERVER_WORKLOAD_HOST" \
  -server_workload_port "$KORVUN_SERVER_WORKLOAD_PORT" \
  -credential_names "$(printf '%s' "$korvun_names" | tr ' ' ,)" || korvun_status=$?
[ "$korvun_status" -ne 0 ] || cat "$korvun_run_dir/err" >&2
korvun_exports=""
[ "$korvun_status" -ne 0 ] || korvun_exports=$(korvun_read_output "$korvun_run_dir/out") ||
  korvun_status=1
rm -rf "$korvun_run_dir"
[ "$korvun_status" -eq 0 ] || exit "$korvun_status"
korvun_exports=$(korvun_keep_requested "$korvun_exports") || exit 1
eval "$korvun_exports"
unset korvun_exports korvun_id_token
korvun_check_returned

for korvun_name in $korvun_names; do
  korvun_input_variable=TF_VAR_$(printf '%s' "$korvun_name" | tr '[:upper:]' '[:lower:]')
  eval "export $korvun_input_variable=\"\$$korvun_name\""
done
exec "${TERRAFORM:-terraform}" "$@"
