#!/usr/bin/env bash
# usage: grpc_js_edge_controller_test.sh CASE BUILD_DIR SOURCE_DIR   (inside scripts/netns-run.sh)
#
# The whole korvun run against an edge controller on gRPC's JavaScript implementation
# (testing/grpc-js/edge-controller.js), whose HTTP/2 and gRPC code shares nothing with
# the C++ stack of korvun-testbed's own controller: the credentials call must work with
# any gRPC server, not only with the one it is usually tested against. korvun-testbed
# serves the identity provider and the token service; the JavaScript controller takes
# the edge controller's host name, with a certificate from a CA made here. CASE is one
# row of the table below; each checks korvun's exit status, standard output and
# standard error exactly.
#
# Exits 77 (skipped) when scripts/setup.sh has not installed the JavaScript packages
# (testing/grpc-js/node_modules), unless CI is set: there the test must run.
set -euo pipefail
case_name=$1
build_dir=$(cd "$2" && pwd)
cd "$3"
# shellcheck source=../scripts/testbed-lib.sh
source scripts/testbed-lib.sh

if [[ ! -d testing/grpc-js/node_modules && -z ${CI:-} ]]; then
  echo "skipped: testing/grpc-js/node_modules is missing; scripts/setup.sh installs it"
  exit 77
fi

controller_host=t1.ec.us.korvun.cloud
# A value that needs the shell's quoting and holds bytes beyond ASCII.
password="pa55 wörd's"
# A refusal whose text travels percent-encoded: bytes beyond ASCII, a "%", and a "%41"
# that must arrive as written, decoded once and only once.
refusal="policy «prod-db» denies DB_PASSWORD to 100% of workloads (rule %41)"

case $case_name in
  happy_path)
    controller_options=(--credential DB_USER=app --credential "DB_PASSWORD=$password")
    expected_status=0
    expected_stdout="export DB_PASSWORD='pa55 wörd'\\''s'
export DB_USER=app
"
    expected_stderr=""
    ;;
  status_error)
    controller_options=(--credential DB_USER=app --refuse "$refusal")
    expected_status=200
    expected_stdout=""
    expected_stderr="unable to retrieve Credentials from Korvun Cloud: rpc error: \
code = PermissionDenied desc = $refusal
"
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT  # start_testbed keeps it, after stopping the test bed

# Puts FILE in place as /etc/hosts. This namespace's mounts are its own: its hosts file
# is a bind mount (of a file already removed, which no mount can cover), replaced here.
use_hosts_file() {
  umount /etc/hosts
  mount --bind "$1" /etc/hosts
}

# korvun-testbed serves an edge controller of its own on the address the controller's
# name resolves to. It is started while that name resolves to an address nothing
# calls, so that the JavaScript controller can take the name's usual address.
cp /etc/hosts "$work/hosts"
awk -v host="$controller_host" '$2 == host { $1 = "127.0.2.1" } { print }' "$work/hosts" \
  >"$work/hosts-aside"
use_hosts_file "$work/hosts-aside"
start_testbed "$build_dir"
use_hosts_file "$work/hosts"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=JavaScript edge controller test CA" -keyout "$work/ca-key.pem" \
  -out "$work/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=$controller_host" -keyout "$work/server-key.pem" -out "$work/server.csr" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" \
  -days 1 -extfile <(echo "subjectAltName=DNS:$controller_host") \
  -out "$work/server.pem" 2>/dev/null
cat "$SSL_CERT_FILE" "$work/ca.pem" >"$work/trusted.pem"
export SSL_CERT_FILE=$work/trusted.pem

node testing/grpc-js/edge-controller.js "$controller_host" "$work/server.pem" \
  "$work/server-key.pem" "${controller_options[@]}" >"$work/controller.out" \
  2>"$work/controller.err" &
controller_pid=$!
testbed_exit_trap=$(exit_trap_command)
trap 'kill "$controller_pid" 2>/dev/null; '"$testbed_exit_trap" EXIT
# At most 30 s: loading the packages and the schema takes seconds on a busy machine.
for _ in $(seq 300); do
  grep -q '^serving ' "$work/controller.out" && break
  kill -0 "$controller_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^serving ' "$work/controller.out"; then
  echo "the JavaScript edge controller did not start:" >&2
  cat "$work/controller.err" >&2
  exit 1
fi

status=0
"$build_dir/korvun" credentials get -client_id urn:korvun:t1:workload:github_idtoken \
  -server_workload_host db.example.test -server_workload_port 5432 \
  -credential_names DB_USER,DB_PASSWORD >"$work/stdout" 2>"$work/stderr" || status=$?

echo "== korvun exited with $status; its standard error:"
cat "$work/stderr"
echo "== the controller's refusals:"
cat "$work/controller.err"
failed=false
if [[ $status != "$expected_status" ]]; then
  echo "FAIL: korvun exited with $status, not $expected_status"
  failed=true
fi
diff -u --label expected --label "korvun's standard output" <(printf '%s' "$expected_stdout") \
  "$work/stdout" || failed=true
diff -u --label expected --label "korvun's standard error" <(printf '%s' "$expected_stderr") \
  "$work/stderr" || failed=true
if $failed; then exit 1; fi
echo "ok: $case_name"
