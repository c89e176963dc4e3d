# shellcheck shell=sh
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
