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
# Writes korvun's export reader to $1.
korvun_write_reader() {
  cat >"$1" <<'KORVUN_EXPORTS_AWK'
# korvun-exports.awk, copied by scripts/generate-recipes.sh: edit it there
# The one reader of korvun's export lines, for every CI recipe: what korvun printed is
# accepted, and what each credential's value is, is decided here alone. Run with
# LC_ALL=C, so that every byte is a character. The GitHub Action runs this file;
# scripts/generate-recipes.sh copies it into the GitLab template and the Terraform
# wrapper, which write it to a file of their own to run it.
#
# Settings, from the environment (as awk -v would read backslashes as escapes):
#   form         "github": the credentials go to the runner (below); "shell": they
#                are printed for the recipe's shell to evaluate
#   requested    the names asked for, comma-separated (empty fields are skipped)
#   delimiter    (github) the line that ends each value in the runner's NAME<<DELIMITER form
#   env_file     (github) $GITHUB_ENV, or empty when the credentials go to the step output only
#   output_file  (github) $GITHUB_OUTPUT
#
# Each line of korvun's output is "export NAME=WORD", WORD printed as korvun prints it:
# bare characters ([A-Za-z0-9@%+=:,./_-], at least one) only, or the value in single
# quotes with each of its own quotes written '\'' (a quoted value may span lines).
# Anything else fails before anything is written: the reason goes to standard error,
# naming no value, in the words of the form's recipes, and the exit status is 1. (A
# last line without its line break, which awk reads as any other, is refused by the
# caller.) Only the names asked for are kept: others that korvun passed on from the
# service are dropped and only their names are shown. Once everything is read and
# every name asked for is there, the kept values are handed on, each name once, with
# the last value korvun printed for it, as in a shell.
#
# "shell": standard error says each dropped name as it is read, and standard output
# is, only when everything is read, "export NAME='VALUE'" for each kept name, each
# "'" of the value written '\'': what the recipe evaluates.
#
# "github": each kept value is masked (::add-mask:: on standard output: the whole
# value, each of its lines, as the runner masks line by line, and its form inside the
# JSON), and only then written: to env_file as NAME<<DELIMITER, and all of them to
# output_file as the output "credentials", one JSON object. The dropped names are
# named in one ::warning.
#
# A value is kept as its lines, and every text is built by gsub and printed piece by
# piece: appending to a string copies it, which would make a long value cost time by the
# square of its length. The shell's form, which BusyBox's awk runs on images whose
# awk it is, calls no gsub: BusyBox's takes time by the square of its replacements.
# Nothing here is particular to one awk: it runs in BusyBox's, mawk and gawk alike.

BEGIN {
  form = ENVIRON["form"]
  if (form != "shell") {  # the shell's form reads no other setting of its environment
    delimiter = ENVIRON["delimiter"]
    env_file = ENVIRON["env_file"]
    output_file = ENVIRON["output_file"]
  }
  count = split(ENVIRON["requested"], fields, ",")
  for (i = 1; i <= count; i++) {
    if (fields[i] != "") wanted[++wanted_count] = fields[i]
  }
  for (i = 1; i <= wanted_count; i++) is_wanted[wanted[i]] = 1
  name = ""      # the credential being read
  quoted = 0     # 1 while its quoted value goes on to the next line
  # Why korvun's output is refused, in the words of each form's recipes; %s is the
  # credential's name.
  if (form == "shell") {
    refusal["line"] = "korvun printed a line other than an export of a credential"
    refusal["open"] = "korvun printed an export whose value has no closing quote"
    refusal["word"] = "korvun printed an export of %s whose value is not one shell word"
  } else {
    refusal["line"] = "korvun printed a line that is not \"export NAME=VALUE\""
    refusal["open"] = "korvun's value of %s has no closing quote"
    refusal["word"] = "korvun's value of %s is not a word korvun prints"
  }
}

quoted { quoted_text($0); next }
/^export [A-Za-z_][A-Za-z0-9_]*=/ { export_line($0); next }
{ refuse("line") }

END {
  if (failed) exit 1
  if (quoted) refuse("open")
  for (i = 1; i <= wanted_count; i++) {
    if (!(wanted[i] in line_count)) fail("korvun returned no " wanted[i])
  }
  if (form == "shell") {
    for (i = 1; i <= kept; i++) print_export(names[i])
    exit 0
  }
  if (dropped_count) {
    printf "::warning title=korvun action::korvun returned credentials not asked for, dropped:"
    for (i = 1; i <= dropped_count; i++) printf " %s", dropped[i]
    printf "\n"
  }
  for (i = 1; i <= kept; i++) mask(names[i])
  fflush()  # every mask reaches the runner before any value is written
  if (env_file != "") {
    for (i = 1; i <= kept; i++) write_value(env_file, names[i])
    close(env_file)
  }
  write_json(output_file)
  close(output_file)
  printf "korvun: %d credential(s) masked:", kept
  for (i = 1; i <= kept; i++) printf " %s", names[i]
  printf "\n"
}

function fail(reason) {
  print reason > "/dev/stderr"
  failed = 1
  exit 1
}

function refuse(kind) {
  fail(sprintf(refusal[kind], name))
}

# --- reading ----------------------------------------------------------------------

function export_line(line,   equals, word) {
  equals = index(line, "=")
  name = substr(line, 8, equals - 8)
  word = substr(line, equals + 1)
  if (name in is_wanted) {
    if (!(name in line_count)) names[++kept] = name
    line_count[name] = 0  # a name printed again holds its last value, as in a shell
    multi_line[name] = 0
  } else if (form == "shell") {
    print "korvun returned " name ", which KORVUN_CREDENTIAL_NAMES does not name: dropped" > "/dev/stderr"
  } else {
    dropped[++dropped_count] = name
  }
  if (word ~ /^'/) {
    quoted = 1
    quoted_text(substr(word, 2))
  } else if (word ~ /^[A-Za-z0-9@%+=:,.\/_-]+$/) {
    add_line(word)
  } else {
    refuse("word")
  }
}

# A line of a quoted value: its own quotes come as '\'' only, and a single quote at the
# end closes the value.
function quoted_text(text,   body) {
  if (quotes_paired(text)) {
    add_line(text)
    return
  }
  body = substr(text, 1, length(text) - 1)
  if (substr(text, length(text)) != "'" || !quotes_paired(body)) refuse("word")
  add_line(body)
  quoted = 0
}

# Whether every single quote in text is part of a '\''. One match, not a gsub: BusyBox's
# awk takes time by the square of the number of replacements.
function quotes_paired(text) {
  return text ~ /^([^']|'\\'')*$/
}

function unquote(text) {
  gsub(/'\\''/, "'", text)
  return text
}

# A line of a value as korvun printed it, each "'" of the value written '\''. The
# shell's form keeps it so, to print it again; the runner's keeps the value's own line.
function add_line(text,   n) {
  if (!(name in is_wanted)) return
  if (form != "shell") {
    text = unquote(text)
    if (index(text, delimiter)) fail("the value of " name " holds the delimiter " delimiter)
  }
  n = ++line_count[name]
  lines[name, n] = text
  if (n > 1 || index(text, "\r")) multi_line[name] = 1
  if (text ~ /[^ \t\v\f\r]/) visible[name] = 1
  if (n > 1 || text ~ /[\\"\001-\037\177]/) json_differs[name] = 1
}

# --- the shell's form -------------------------------------------------------------

# "export NAME='VALUE'", each "'" of the value written '\'', as korvun printed it.
function print_export(n,   i) {
  printf "export %s='", n
  for (i = 1; i <= line_count[n]; i++) printf "%s%s", (i > 1 ? "\n" : ""), lines[n, i]
  printf "'\n"
}

# --- masking and writing for the runner ------------------------------------------

# The data of a workflow command for one line: "%" and CR escaped as the runner reads
# them (a value's line breaks are written %0A between its lines).
function command_data(text) {
  gsub(/%/, "%25", text)
  gsub(/\r/, "%0D", text)
  return text
}

# Masks of the value, of each of its lines (broken at CR and LF) and of its JSON form.
# The runner refuses a blank mask, so none is given.
function mask(n,   i, count, parts, k) {
  if (visible[n]) {
    printf "::add-mask::"
    for (i = 1; i <= line_count[n]; i++) {
      printf "%s%s", (i > 1 ? "%0A" : ""), command_data(lines[n, i])
    }
    printf "\n"
  }
  if (multi_line[n]) {
    for (i = 1; i <= line_count[n]; i++) {
      count = split(lines[n, i], parts, "\r")
      for (k = 1; k <= count; k++) {
        if (parts[k] ~ /[^ \t\v\f]/) printf "::add-mask::%s\n", command_data(parts[k])
      }
    }
  }
  if (json_differs[n]) {
    printf "::add-mask::"
    for (i = 1; i <= line_count[n]; i++) {
      printf "%s%s", (i > 1 ? "\\n" : ""), command_data(json_text(lines[n, i]))
    }
    printf "\n"
  }
}

# One line of a value (no LF) as the inside of a JSON string. A backslash goes into
# gsub's replacement only as "\\\\&" (a backslash, then what matched), which every awk
# reads alike; the escaped character is then replaced by its letter.
function json_text(text,   code, char) {
  gsub(/\\/, "&&", text)
  gsub(/"/, "\\\\&", text)
  text = escape_as(text, "\t", "t")
  text = escape_as(text, "\r", "r")
  if (text ~ /[\001-\037\177]/) {
    for (code = 1; code < 128; code = (code == 31 ? 127 : code + 1)) {
      char = sprintf("%c", code)
      if (index(text, char)) text = escape_as(text, char, sprintf("u%04x", code))
    }
  }
  return text
}

# text with each char (a control character) written as a backslash and then escape.
function escape_as(text, char, escape) {
  gsub(char, "\\\\&", text)
  gsub(char, escape, text)
  return text
}

function write_value(file, n,   i) {
  printf "%s<<%s\n", n, delimiter >> file
  for (i = 1; i <= line_count[n]; i++) printf "%s\n", lines[n, i] >> file
  printf "%s\n", delimiter >> file
}

function write_json(file,   i, k) {
  printf "credentials<<%s\n{", delimiter >> file
  for (i = 1; i <= kept; i++) {
    printf "%s\"%s\":\"", (i > 1 ? "," : ""), names[i] >> file
    for (k = 1; k <= line_count[names[i]]; k++) {
      printf "%s%s", (k > 1 ? "\\n" : ""), json_text(lines[names[i], k]) >> file
    }
    printf "\"" >> file
  }
  printf "}\n%s\n", delimiter >> file
}
# end of korvun-exports.awk
KORVUN_EXPORTS_AWK
}
# korvun-names.sh, copied by scripts/generate-recipes.sh: edit it there
# The credential names of korvun's CI recipes: which may be asked for, and which of
# korvun's export lines reach the job's shell. scripts/generate-recipes.sh copies this
# file into the GitLab template and the Terraform wrapper, so that each stays one
# file; edit it here and run the script.
#
# POSIX sh (BusyBox sh, dash, bash). The recipe defines korvun_fail MESSAGE, which
# says why and exits 1, korvun_say MESSAGE, and korvun_write_reader FILE, which writes
# templates/korvun-exports.awk to FILE. Every variable set here begins with korvun_, a
# prefix no credential may take.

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

# korvun_keep_requested DIR: DIR/out is what korvun printed. Prints, for the caller to
# evaluate, an export of each name in korvun_names, and says which other names arrived
# and were dropped (never a value); fails, before anything is printed, when korvun's
# output is not made of its export lines (its last line ended) or lacks a name asked
# for. What is accepted, and each value, is decided by korvun-exports.awk, the reader
# of every recipe, which the recipe's korvun_write_reader FILE writes to a file.
korvun_keep_requested() {
  [ ! -s "$1/out" ] || [ -z "$(tail -c 1 "$1/out")" ] || korvun_fail "korvun's last line does not end"
  command -v awk >/dev/null ||
    korvun_fail "this image has no awk, which reads korvun's output: install one (BusyBox's, mawk or gawk)"
  korvun_write_reader "$1/exports.awk"
  korvun_read=true
  LC_ALL=C form=shell requested=$(printf '%s' "$korvun_names" | tr ' ' ,) \
    awk -f "$1/exports.awk" <"$1/out" 2>"$1/notes" || korvun_read=false
  while IFS= read -r korvun_note; do korvun_say "$korvun_note"; done <"$1/notes"
  $korvun_read || exit 1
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
[ "$korvun_status" -ne 0 ] || korvun_exports=$(korvun_keep_requested "$korvun_run_dir") ||
  korvun_status=1
rm -rf "$korvun_run_dir"
[ "$korvun_status" -eq 0 ] || exit "$korvun_status"
eval "$korvun_exports"
unset korvun_exports korvun_id_token

for korvun_name in $korvun_names; do
  korvun_input_variable=TF_VAR_$(printf '%s' "$korvun_name" | tr '[:upper:]' '[:lower:]')
  eval "export $korvun_input_variable=\"\$$korvun_name\""
done
exec "${TERRAFORM:-terraform}" "$@"
