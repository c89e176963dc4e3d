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
#   KORVUN_BINARY                the korvun to run (korvun)
#   TERRAFORM                    the terraform to run (terraform)
#
# Fails before terraform runs, with korvun's status and message when korvun fails, and
# with status 1 when a setting is missing or a named credential did not arrive. It
# never prints a value and turns tracing off.
set -eu
set +x

fail() {
  echo "korvun-terraform: $*" >&2
  exit 1
}

for setting in KORVUN_CLIENT_ID KORVUN_SERVER_WORKLOAD_HOST KORVUN_SERVER_WORKLOAD_PORT; do
  eval "[ -n \"\${$setting:-}\" ]" || fail "set $setting"
done
names=${KORVUN_CREDENTIAL_NAMES:-TOKEN}
# Checked here, so that the unquoted expansions of the names below only split them.
case $names in
  *[!A-Za-z0-9_,]* | ,* | *, | *,,* | [0-9]* | *,[0-9]*)
    fail "KORVUN_CREDENTIAL_NAMES is not a list of shell variable names separated by commas" ;;
esac
names=$(printf '%s' "$names" | tr , ' ')
id_token=${KORVUN_ID_TOKEN:-${TFC_WORKLOAD_IDENTITY_TOKEN:-}}
[ -n "$id_token" ] ||
  fail "no identity token: set TFC_WORKLOAD_IDENTITY_AUDIENCE in the workspace, or KORVUN_ID_TOKEN"

# shellcheck disable=SC2086 # the names are checked above: the expansion only splits them
unset $names  # a value set before must not pass for a fetched one
exports=$("${KORVUN_BINARY:-korvun}" credentials get \
  -client_id "$KORVUN_CLIENT_ID" \
  -id_token "$id_token" \
  -server_workload_host "$KORVUN_SERVER_WORKLOAD_HOST" \
  -server_workload_port "$KORVUN_SERVER_WORKLOAD_PORT" \
  -credential_names "$(printf '%s' "$names" | tr ' ' ,)") || exit
eval "$exports"
unset exports id_token

for name in $names; do
  eval "[ -n \"\${$name+set}\" ]" || fail "korvun returned no $name"
  input_variable=TF_VAR_$(printf '%s' "$name" | tr '[:upper:]' '[:lower:]')
  eval "export $input_variable=\"\$$name\""
done
exec "${TERRAFORM:-terraform}" "$@"
