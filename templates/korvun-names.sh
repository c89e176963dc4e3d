# shellcheck shell=sh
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
