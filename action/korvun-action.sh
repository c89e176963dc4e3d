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
#   KORVUN_ACTION_REPOSITORY, KORVUN_ACTION_REF  the action's owner/name and the ref
#                   it is used at; empty: read from GITHUB_ACTION_PATH
#   KORVUN_EXPORT_ENV   true (default): the credentials go to $GITHUB_ENV as well
# and the runner's RUNNER_TEMP, GITHUB_ENV and GITHUB_OUTPUT.
#
# korvun's export lines are read here, never run by a shell. Every value is masked
# (::add-mask:: on standard output, for the whole value and for each of its lines)
# before any value is written anywhere; then each credential goes to $GITHUB_ENV as
# NAME<<DELIMITER, and all of them to the step output "credentials" as one JSON
# object. When korvun fails, its message is shown and the step exits with korvun's
# status, writing nothing. Exits 1 for a fault of this script's own (bad setting,
# download, checksum, unreadable korvun output).
set +x  # a trace would print the credentials
set -euo pipefail
LC_ALL=C  # this shell matches patterns on bytes; korvun and curl keep the locale
umask 077

# Ends the step with MESSAGE, shown as an error; on standard error, so that it also
# leaves a function whose output is being captured.
fail() {
  printf '::error title=korvun action::%s\n' "$(command_escape "$1")" >&2
  exit 1
}

# The data of a workflow command: "%", CR and LF escaped as the runner reads them.
command_escape() {
  local text=${1//%/%25}
  text=${text//$'\r'/%0D}
  printf '%s' "${text//$'\n'/%0A}"
}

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

release_arch() {
  local machine
  machine=$(uname -m)
  case $machine in
    x86_64 | aarch64) printf '%s' "$machine" ;;
    *) fail "no korvun release for this runner's architecture \"$machine\" (there are x86_64 and aarch64); set korvun-path to a korvun built for it" ;;
  esac
}

release_version() {
  if [[ -n ${KORVUN_VERSION:-} ]]; then
    printf '%s' "${KORVUN_VERSION#v}"
  elif [[ ${KORVUN_ACTION_REF:-} =~ ^v([0-9]+\.[0-9]+\.[0-9]+.*)$ ]]; then
    printf '%s' "${BASH_REMATCH[1]}"
  else
    fail "set version (the korvun release to download) or korvun-path"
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

# fetch URL FILE: HTTPS only, redirects included, bounded in time, failing on an HTTP error.
fetch() {
  curl --fail --silent --show-error --location --proto '=https' --proto-redir '=https' \
    --connect-timeout 30 --max-time 300 --retry 2 -o "$2" "$1" ||
    fail "cannot download $1"
}

# Downloads the release tarball for this runner, checks it against the release's
# SHA256SUMS, unpacks it and prints the path of its korvun.
download_korvun() {
  local version arch url folder
  version=$(release_version)
  arch=$(release_arch)
  url=$(release_url "$version")
  folder=korvun-$version-linux-$arch
  mkdir "$work/download"
  fetch "$url/SHA256SUMS" "$work/download/SHA256SUMS"
  fetch "$url/$folder.tar.gz" "$work/download/$folder.tar.gz"
  # Without the tarball's line, --ignore-missing verifies nothing and fails.
  (cd "$work/download" && sha256sum --check --ignore-missing --strict SHA256SUMS) >&2 ||
    fail "$folder.tar.gz does not match the SHA256SUMS of $url"
  tar -xzf "$work/download/$folder.tar.gz" -C "$work/download"
  [[ -x $work/download/$folder/korvun ]] || fail "$folder.tar.gz holds no $folder/korvun"
  printf '%s' "$work/download/$folder/korvun"
}

korvun_binary() {
  if [[ -n ${KORVUN_PATH:-} ]]; then
    [[ -x $KORVUN_PATH ]] || fail "korvun-path \"$KORVUN_PATH\" is not an executable file"
    printf '%s' "$KORVUN_PATH"
  else
    download_korvun
  fi
}

# --- reading korvun's export lines --------------------------------------------------

names=()
values=()

# Adds the credentials of the export lines in $1 to `names` and `values`. Each line is
# "export NAME=WORD": NAME a shell variable name, WORD made of bare characters
# ([A-Za-z0-9@%+=:,./_-]), single-quoted text (which may span lines) and \' .
read_export_lines() {
  local rest=$1 name value chunk
  while [[ -n $rest ]]; do
    [[ $rest =~ ^export\ ([A-Za-z_][A-Za-z0-9_]*)= ]] ||
      fail "korvun printed a line that is not \"export NAME=VALUE\""
    name=${BASH_REMATCH[1]}
    rest=${rest#"${BASH_REMATCH[0]}"}
    value=""
    while [[ -n $rest && $rest != $'\n'* ]]; do
      case $rest in
        \'*)
          rest=${rest#\'}
          [[ $rest == *\'* ]] || fail "korvun's value of $name has no closing quote"
          chunk=${rest%%\'*}
          rest=${rest#"$chunk"\'}
          ;;
        \\\'*)
          chunk="'"
          rest=${rest#\\\'}
          ;;
        [A-Za-z0-9@%+=:,./_-]*)
          chunk=${rest%%[!A-Za-z0-9@%+=:,./_-]*}
          rest=${rest#"$chunk"}
          ;;
        *) fail "korvun's value of $name is not a word korvun prints" ;;
      esac
      value+=$chunk
    done
    [[ -n $rest ]] || fail "korvun's line for $name does not end"
    rest=${rest#$'\n'}
    names+=("$name")
    values+=("$value")
  done
}

# Fails unless every credential asked for is among those read: an edge controller
# may leave one out, and the job must not go on without it.
check_requested_names() {
  local requested wanted name
  IFS=, read -r -a requested <<<"${KORVUN_CREDENTIAL_NAMES:-TOKEN}"
  for wanted in "${requested[@]}"; do
    [[ -n $wanted ]] || continue
    for name in "${names[@]}"; do
      [[ $name == "$wanted" ]] && continue 2
    done
    fail "korvun returned no $wanted"
  done
}

# --- masking and writing ----------------------------------------------------------

# $1 as a JSON string.
json_string() {
  local text=${1//\\/\\\\} code hex char escaped
  text=${text//\"/\\\"}
  text=${text//$'\n'/\\n}
  text=${text//$'\r'/\\r}
  text=${text//$'\t'/\\t}
  for code in {1..8} {11..12} {14..31} 127; do
    printf -v hex '%02x' "$code"
    printf -v char '%b' "\\x$hex"
    printf -v escaped '\\u%04x' "$code"
    text=${text//"$char"/$escaped}
  done
  printf '"%s"' "$text"
}

add_mask() {
  [[ $1 == *[![:space:]]* ]] || return 0  # the runner refuses an empty or blank mask
  printf '::add-mask::%s\n' "$(command_escape "$1")"
}

# Masks the value, each of its lines (the runner masks line by line) and its form
# inside the JSON output.
mask_value() {
  local value=$1 line json
  add_mask "$value"
  if [[ $value == *[$'\r\n']* ]]; then
    while IFS= read -r -d $'\n' line || [[ -n $line ]]; do
      add_mask "$line"
    done <<<"${value//$'\r'/$'\n'}"
  fi
  json=$(json_string "$value")
  json=${json#\"}
  [[ ${json%\"} == "$value" ]] || add_mask "${json%\"}"
}

# A delimiter for NAME<<DELIMITER that $1 does not hold, so no line of it ends the value.
delimiter_for() {
  local delimiter
  for _ in 1 2 3; do
    delimiter=ghadelimiter_$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    if [[ $1 != *"$delimiter"* ]]; then
      printf '%s' "$delimiter"
      return
    fi
  done
  fail "no delimiter found that the value does not hold"
}

# write_multiline FILE NAME VALUE
write_multiline() {
  local delimiter
  delimiter=$(delimiter_for "$3")
  printf '%s<<%s\n%s\n%s\n' "$2" "$delimiter" "$3" "$delimiter" >>"$1"
}

credentials_json() {
  local i json="{"
  for i in "${!names[@]}"; do
    ((i == 0)) || json+=","
    json+="\"${names[i]}\":$(json_string "${values[i]}")"
  done
  printf '%s}' "$json"
}

# --- the step ---------------------------------------------------------------------

: "${GITHUB_ENV:?GITHUB_ENV is not set}" "${GITHUB_OUTPUT:?GITHUB_OUTPUT is not set}"
case ${KORVUN_EXPORT_ENV:=true} in
  true | false) ;;
  *) fail "export-env is \"$KORVUN_EXPORT_ENV\", not true or false" ;;
esac

korvun=$(korvun_binary)
command=("$korvun" credentials get -client_id "${KORVUN_CLIENT_ID:-}"
  -server_workload_host "${KORVUN_SERVER_WORKLOAD_HOST:-}"
  -server_workload_port "${KORVUN_SERVER_WORKLOAD_PORT:-}")
if [[ -n ${KORVUN_CREDENTIAL_NAMES:-} ]]; then
  command+=(-credential_names "$KORVUN_CREDENTIAL_NAMES")
fi
command+=(-o env)

status=0
"${command[@]}" >"$work/exports" 2>"$work/messages" || status=$?
if ((status != 0)); then
  cat "$work/messages" >&2
  printf '::error title=korvun exited with status %d::%s\n' "$status" \
    "$(command_escape "$(<"$work/messages")")"
  exit "$status"
fi
cat "$work/messages" >&2

exports=""
IFS= read -r -d '' exports <"$work/exports" || true  # korvun's output holds no NUL
read_export_lines "$exports"
check_requested_names

for value in "${values[@]}"; do
  mask_value "$value"
done

if [[ $KORVUN_EXPORT_ENV == true ]]; then
  for i in "${!names[@]}"; do
    write_multiline "$GITHUB_ENV" "${names[i]}" "${values[i]}"
  done
fi
write_multiline "$GITHUB_OUTPUT" credentials "$(credentials_json)"
echo "korvun: ${#names[@]} credential(s) masked: ${names[*]}"
