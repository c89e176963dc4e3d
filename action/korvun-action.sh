#!/usr/bin/env bash
# The step of the korvun GitHub Action (action.yml), runnable on its own.
#
# Reads its settings from the environment (action.yml maps each input to one):
#   KORVUN_CLIENT_ID, KORVUN_SERVER_WORKLOAD_HOST, KORVUN_SERVER_WORKLOAD_PORT,
#   KORVUN_CREDENTIAL_NAMES (empty: korvun's default)  what korvun is asked for
#   KORVUN_PATH     a korvun already on the runner; nothing is downloaded
#   KORVUN_VERSION  otherwise the release to download; empty: taken from
#                   KORVUN_ACTION_REF when that is a release tag (v1.2.3)
#   KORVUN_RELEASE_URL  where that release's files are (HTTPS only); empty:
#                   $GITHUB_SERVER_URL/$KORVUN_ACTION_REPOSITORY/releases/download/v<version>
#   KORVUN_ALLOWED_SIGNERS  the allowed_signers (OpenSSH) whose korvun-release key must
#                   have signed the release's SHA256SUMS: the path of such a file, or its
#                   lines; empty: the allowed_signers of this action's repository,
#                   fetched with the action
#   KORVUN_ATTEMPTS, KORVUN_TIMEOUT_SECONDS  how often korvun is tried (3) and the
#                   bound on all attempts (300 s); see templates/korvun-attempts.sh
#   KORVUN_ACTION_REPOSITORY, KORVUN_ACTION_REF  the action's owner/name and the ref
#                   it is used at; empty: read from GITHUB_ACTION_PATH
#   KORVUN_EXPORT_ENV   true (default): the credentials go to $GITHUB_ENV as well
# and the runner's RUNNER_OS, RUNNER_TEMP, GITHUB_ENV and GITHUB_OUTPUT.
#
# Every setting is checked before anything is downloaded or run, and the first that
# cannot work ends the step saying what to set. Refuses at once a runner other than
# Linux, and names that would change how the job's programs run (korvun_refusal, in
# templates/korvun-names.sh, the rule of every korvun recipe). korvun runs as
# korvun_run (templates/korvun-attempts.sh) runs it: tried again after a transient
# fault, each failed attempt's messages shown with its number, within a bound on the
# whole step. korvun's export lines are read by templates/korvun-exports.awk (the
# reader of every korvun recipe), never run by a shell: only the credentials asked
# for are kept, every value is masked before any is written, then each goes to $GITHUB_ENV as NAME<<DELIMITER, and all of
# them to the step output "credentials" as one JSON object. Nothing from korvun's
# output or messages reaches the log where the runner would act on it: korvun's
# messages are shown between ::stop-commands:: and its end token, and escaped as the
# data of ::error. When korvun fails, the step exits with korvun's status, writing
# nothing. Exits 1 for a fault of this script's own (bad setting, download, checksum,
# unreadable korvun output) and when the step's bound ends korvun. Values are on disk only in a private folder under
# RUNNER_TEMP, removed at exit.
#
# Variables written to $GITHUB_ENV reach later steps, not this one. Every variable of
# this script is assigned before it is read, but for those it takes from the runner and
# from action.yml (RUNNER_*, GITHUB_*, KORVUN_*), which are refused as credential names:
# so a credential named like one of them cannot steer a later run of this script.
set +x  # a trace would print the credentials
set -euo pipefail
shopt -s inherit_errexit  # a failing function ends the step in a $(…) as well
LC_ALL=C  # this shell matches patterns on bytes; korvun and curl keep the locale
umask 077

action_folder=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=templates/korvun-names.sh
source "$action_folder/../templates/korvun-names.sh"
# shellcheck source=templates/korvun-attempts.sh
source "$action_folder/../templates/korvun-attempts.sh"
# shellcheck source=templates/korvun-release.sh
source "$action_folder/../templates/korvun-release.sh"

# Ends the step with MESSAGE, shown as an error; on standard error, so that it also
# leaves a function whose output is being captured.
fail() {
  printf '::error title=korvun action::%s\n' "$(printf '%s' "$1" | command_data)" >&2
  exit 1
}

korvun_fail() { fail "$*"; }
korvun_say() { printf 'korvun action: %s\n' "$*"; }
korvun_show_report() { show_messages "$1"; }

# Standard input as the data of a workflow command: "%", CR and LF escaped as the runner
# reads them, with no line break at the end; in one pass, whatever its length.
command_data() {
  LC_ALL=C awk '{ gsub(/%/, "%25"); gsub(/\r/, "%0D"); printf "%s%s", (NR > 1 ? "%0A" : ""), $0 }'
}

# 32 random hexadecimal digits.
random_hex() {
  od -An -tx1 -N16 /dev/urandom | tr -d ' \n'
}

# korvun's releases are Linux programs: on another runner the step could never run one.
refuse_other_systems() {
  case ${RUNNER_OS:-Linux} in
    Linux) ;;
    *) fail "this is a $RUNNER_OS runner, and korvun runs on Linux only (its releases are Linux x86_64 and aarch64 programs): run this job on a Linux runner, e.g. runs-on: ubuntu-latest, or as a container job on one" ;;
  esac
}

# Fails before korvun runs when a name asked for is refused.
refuse_names() {
  local requested name why
  IFS=, read -r -a requested < <(printf '%s\n' "${KORVUN_CREDENTIAL_NAMES:-}")
  for name in "${requested[@]}"; do
    if why=$(korvun_refusal "$name"); then
      fail "credential-names asks for $name, which would change how the job's programs run ($why): give the credential another name"
    fi
  done
}

refuse_other_systems
refuse_names
work=$(mktemp -d "${RUNNER_TEMP:?RUNNER_TEMP is not set}/korvun.XXXXXXXX")
trap 'rm -rf "$work"' EXIT

# --- finding korvun ---------------------------------------------------------------

# The runner leaves github.action_repository and github.action_ref empty in some
# composite steps; the folder it fetched the action into, _actions/OWNER/NAME/REF,
# names both.
if [[ -z ${KORVUN_ACTION_REPOSITORY:-} &&
  ${GITHUB_ACTION_PATH:-} =~ /_actions/([^/]+/[^/]+)/([^/]+)/?$ ]]; then
  KORVUN_ACTION_REPOSITORY=${BASH_REMATCH[1]}
  KORVUN_ACTION_REF=${BASH_REMATCH[2]}
fi

release_version() {
  if [[ -n ${KORVUN_VERSION:-} ]]; then
    printf '%s' "${KORVUN_VERSION#v}"
  elif [[ ${KORVUN_ACTION_REF:-} =~ ^v([0-9]+\.[0-9]+\.[0-9]+.*)$ ]]; then
    printf '%s' "${BASH_REMATCH[1]}"
  else
    fail "set version (the korvun release to download) or korvun-path: the ref this action is used at${KORVUN_ACTION_REF:+, $KORVUN_ACTION_REF,} is not a release tag such as v1.2.3"
  fi
}

release_url() {
  local version=$1
  if [[ -n ${KORVUN_RELEASE_URL:-} ]]; then
    printf '%s' "${KORVUN_RELEASE_URL%/}"
  elif [[ -n ${GITHUB_SERVER_URL:-} && -n ${KORVUN_ACTION_REPOSITORY:-} ]]; then
    printf '%s/%s/releases/download/v%s' "$GITHUB_SERVER_URL" "$KORVUN_ACTION_REPOSITORY" "$version"
  else
    fail "set release-url: the repository of this action is not known"
  fi
}

# The path of the allowed signers of a release: allowed-signers (a file's path or its
# lines), or the repository's own.
signers_file() {
  if [[ -z ${KORVUN_ALLOWED_SIGNERS:-} ]]; then
    printf '%s' "$action_folder/../allowed_signers"
  else
    korvun_signers_file allowed-signers "$KORVUN_ALLOWED_SIGNERS" "$work"
  fi
}

# --- korvun's messages and output ------------------------------------------------

# Shows $1, korvun's standard error, as it was written, where the runner acts on no workflow
# command: the text may come from the service. The end token is made after the text
# was written, so the text cannot hold it.
show_messages() {
  [[ -s $1 ]] || return 0
  local token
  token=$(random_hex)
  printf '::stop-commands::%s\n' "$token"
  awk 1 <"$1"  # each line whole, a last one included
  printf '::%s::\n' "$token"
}

# Hands the credentials asked for in korvun's export lines, $1, to the runner; see
# templates/korvun-exports.awk, the reader of every recipe.
hand_on() {
  local env_file=""
  [[ ! -s $1 || -z $(tail -c 1 "$1") ]] || fail "korvun's last line does not end"
  [[ $KORVUN_EXPORT_ENV == false ]] || env_file=$GITHUB_ENV
  form=github requested=${KORVUN_CREDENTIAL_NAMES:-TOKEN} delimiter=ghadelimiter_$(random_hex) \
    env_file=$env_file output_file=$GITHUB_OUTPUT LC_ALL=C \
    awk -f "$action_folder/../templates/korvun-exports.awk" <"$1" 2>"$work/fault" ||
    fail "$(<"$work/fault")"
}

# --- the step ---------------------------------------------------------------------

: "${GITHUB_ENV:?GITHUB_ENV is not set}" "${GITHUB_OUTPUT:?GITHUB_OUTPUT is not set}"
case ${KORVUN_EXPORT_ENV:=true} in
  true | false) ;;
  *) fail "export-env is \"$KORVUN_EXPORT_ENV\", not true or false" ;;
esac
korvun_take_attempt_settings attempts timeout-seconds

# Where korvun comes from, every setting of it checked before anything is downloaded.
if [[ -n ${KORVUN_PATH:-} ]]; then
  [[ -x $KORVUN_PATH ]] || fail "korvun-path \"$KORVUN_PATH\" is not an executable file"
  korvun=$KORVUN_PATH
else
  version=$(release_version)
  arch=$(korvun_release_arch korvun-path)
  url=$(release_url "$version")
  signers=$(signers_file)
  whose=$signers
  [[ $signers != "$work/allowed_signers" ]] || whose=allowed-signers
  mkdir "$work/download"
  korvun=$(korvun_install_release "$url" "$version" "$arch" "$work/download" "$signers" "$whose")
fi

command=("$korvun" credentials get -client_id "${KORVUN_CLIENT_ID:-}"
  -server_workload_host "${KORVUN_SERVER_WORKLOAD_HOST:-}"
  -server_workload_port "${KORVUN_SERVER_WORKLOAD_PORT:-}")
if [[ -n ${KORVUN_CREDENTIAL_NAMES:-} ]]; then
  command+=(-credential_names "$KORVUN_CREDENTIAL_NAMES")
fi
command+=(-o env)

status=0
korvun_run "$work" "${command[@]}" || status=$?
if ((status == 0)); then
  show_messages "$work/err"
else
  printf '::error title=korvun exited with status %d::%s\n' "$status" \
    "$(command_data <"$work/err")"
  exit "$status"
fi
hand_on "$work/out"
