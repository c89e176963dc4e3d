# shellcheck shell=sh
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
