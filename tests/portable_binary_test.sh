#!/bin/sh
# usage: portable_binary_test.sh BINARY
#        portable_binary_test.sh --bare-root CASE INSTALLED_KORVUN TESTBED
#
# The second form is described in the section that follows. The first:
# Fails unless BINARY is one static executable: without a dynamic section (readelf -d)
# it loads no shared library, so it runs on any x86-64 Linux whatever C library and
# other libraries the machine has.
set -eu

# --- the installed binary in a bare root ------------------------------------------
#
# Run inside scripts/netns-run.sh, as root there (chroot needs it). Starts TESTBED in the
# namespace and runs INSTALLED_KORVUN with chroot(8) in a root made for the case that
# holds nothing but bin/korvun, the namespace's etc/hosts and one certificate authority
# file: what a slim CI image offers. CASE is one of
#   identity:TYPE      a whole run with a TYPE_idtoken client ID (gcp, github, gitlab,
#                      terraform), the test bed's CA as the Debian bundle;
#   ca:PATH            a whole github run with the test bed's CA at PATH alone: a bundle,
#                      or with a trailing "/" a directory holding it under its hashed name;
#   untrusted          a github run trusting only a CA made here: refused, status 101;
#   no-shared-library  a whole github run under strace: korvun opens no shared library;
#   host-openssl-config  a whole github run with an OpenSSL configuration file where the
#                      OpenSSL korvun is built with looks for it, one that would leave TLS
#                      1.3 only a suite no server offers: korvun never reads it.
# Exits 77 (skipped) for a binary that asks for a program interpreter (the dynamic
# loader), which cannot run in such a root.

bare_state=""
testbed_pid=""

stop_bare_root() {
  if [ -n "$testbed_pid" ]; then
    kill "$testbed_pid" 2>/dev/null || true
    wait
  fi
  rm -rf "$bare_state"
}

# Starts the test bed and returns once it serves: it writes its env file, then its
# banner, whose first line is awaited here. Its output goes on to testbed.log.
start_bare_root_testbed() {
  mkfifo "$bare_state/testbed.out"
  "$1" --credential TOKEN=from-a-bare-root --env-file "$bare_state/env" \
    >"$bare_state/testbed.out" 2>&1 &
  testbed_pid=$!
  exec 3<"$bare_state/testbed.out"
  serving=no
  while IFS= read -r line <&3; do
    printf '%s\n' "$line" >>"$bare_state/testbed.log"
    if [ "$line" = "korvun-testbed is serving:" ]; then
      serving=yes
      break
    fi
  done
  cat <&3 >>"$bare_state/testbed.log" &
  exec 3<&-
  if [ "$serving" = no ]; then
    echo "korvun-testbed did not start:" >&2
    cat "$bare_state/testbed.log" >&2
    exit 1
  fi
  # shellcheck disable=SC1091
  . "$bare_state/env"
}

# Puts the certificate file $1 at $2 inside the root: a bundle, or with a trailing "/"
# a directory holding it under its subject-hash name.
place_ca() {
  case $2 in
    */)
      mkdir -p "$bare_root$2"
      cp "$1" "$bare_root$2$(openssl x509 -hash -noout -in "$1").0"
      ;;
    *)
      mkdir -p "$bare_root$(dirname "$2")"
      cp "$1" "$bare_root$2"
      ;;
  esac
}

# Runs korvun in the root for a TYPE_idtoken client ID, with nothing of this
# environment but the test bed's settings (SSL_CERT_FILE left out), preceded by the
# words of $bare_tracer when set. Leaves run.out, run.err and $run_status.
run_korvun_in_bare_root() {
  type=$1
  id_token=""
  case $type in
    gitlab) id_token=$KORVUN_TESTBED_GITLAB_ID_TOKEN ;;
    terraform) id_token=$KORVUN_TESTBED_TERRAFORM_ID_TOKEN ;;
  esac
  run_status=0
  # shellcheck disable=SC2086
  $bare_tracer env -i KORVUN_STACK_DOMAIN="$KORVUN_STACK_DOMAIN" \
    ACTIONS_ID_TOKEN_REQUEST_URL="$ACTIONS_ID_TOKEN_REQUEST_URL" \
    ACTIONS_ID_TOKEN_REQUEST_TOKEN="$ACTIONS_ID_TOKEN_REQUEST_TOKEN" \
    "$chroot_command" "$bare_root" /bin/korvun credentials get \
    -client_id "urn:korvun:t1:workload:${type}_idtoken" -id_token "$id_token" \
    -server_workload_host db.example.test -server_workload_port 5432 \
    >"$bare_state/run.out" 2>"$bare_state/run.err" || run_status=$?
}

bare_root_failure() {
  echo "FAIL: $*" >&2
  echo "-- korvun's standard error:" >&2
  cat "$bare_state/run.err" >&2
  echo "-- korvun-testbed:" >&2
  cat "$bare_state/testbed.log" >&2
  exit 1
}

expect_credentials() {
  [ "$run_status" -eq 0 ] || bare_root_failure "korvun exited with status $run_status"
  [ "$(cat "$bare_state/run.out")" = "export TOKEN=from-a-bare-root" ] ||
    bare_root_failure "unexpected output: $(cat "$bare_state/run.out")"
}

expect_refused_certificate() {
  [ "$run_status" -eq 101 ] || bare_root_failure "korvun exited with status $run_status, not 101"
  [ ! -s "$bare_state/run.out" ] || bare_root_failure "output on a refused run"
  for expected in "Unable to authenticate to Korvun Cloud: failed to fetch github id token: " \
    "certificate verify failed: unable to get local issuer certificate"; do
    grep -qF "$expected" "$bare_state/run.err" ||
      bare_root_failure "the refusal does not say \"$expected\""
  done
}

# What korvun opens after chroot has executed it; fails on any shared library, found
# or not.
expect_no_shared_library() {
  grep -q 'execve("/bin/korvun", .* = 0$' "$bare_state/trace" ||
    bare_root_failure "the trace holds no execution of /bin/korvun"
  sed -n '\|execve("/bin/korvun"|,$p' "$bare_state/trace" | grep 'openat(' \
    >"$bare_state/opened" || true
  echo "files korvun opened:"
  sed 's/^[0-9]* *//' "$bare_state/opened"
  if grep -Eq '\.so(\.[0-9]+)*"' "$bare_state/opened"; then
    bare_root_failure "korvun opened a shared library"
  fi
}

run_bare_root_case() {
  case_name=$1
  korvun=$2
  testbed=$3
  if readelf -l "$korvun" | grep -q 'Requesting program interpreter'; then
    echo "skipped: $korvun is dynamically linked; a bare root holds no shared library"
    exit 77
  fi
  bare_state=$(mktemp -d)
  trap stop_bare_root EXIT
  bare_root=$bare_state/root
  bare_tracer=""
  # Looked up here: the run's environment has no PATH.
  chroot_command=$(PATH=$PATH:/usr/sbin:/sbin command -v chroot)
  mkdir -p "$bare_root/bin" "$bare_root/etc"
  cp "$korvun" "$bare_root/bin/korvun"
  cp /etc/hosts "$bare_root/etc/hosts"
  start_bare_root_testbed "$testbed"
  debian_bundle=/etc/ssl/certs/ca-certificates.crt
  case $case_name in
    identity:*)
      place_ca "$SSL_CERT_FILE" "$debian_bundle"
      run_korvun_in_bare_root "${case_name#identity:}"
      expect_credentials
      ;;
    ca:*)
      place_ca "$SSL_CERT_FILE" "${case_name#ca:}"
      run_korvun_in_bare_root github
      expect_credentials
      ;;
    untrusted)
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
        -subj "/CN=a CA korvun-testbed does not use" -keyout "$bare_state/other.key" \
        -out "$bare_state/other.pem" 2>/dev/null
      place_ca "$bare_state/other.pem" "$debian_bundle"
      run_korvun_in_bare_root github
      expect_refused_certificate
      ;;
    no-shared-library)
      place_ca "$SSL_CERT_FILE" "$debian_bundle"
      bare_tracer="strace -f -qq -e trace=openat,execve -o $bare_state/trace"
      run_korvun_in_bare_root github
      expect_credentials
      expect_no_shared_library
      ;;
    host-openssl-config)
      place_ca "$SSL_CERT_FILE" "$debian_bundle"
      mkdir -p "$bare_root/usr/lib/ssl"
      cat >"$bare_root/usr/lib/ssl/openssl.cnf" <<'CONFIG'
openssl_conf = korvun_test_init
[korvun_test_init]
ssl_conf = korvun_test_ssl
[korvun_test_ssl]
system_default = korvun_test_defaults
[korvun_test_defaults]
MinProtocol = TLSv1.3
Ciphersuites = TLS_AES_128_CCM_8_SHA256
CONFIG
      run_korvun_in_bare_root github
      expect_credentials
      ;;
    *)
      echo "unknown case $case_name" >&2
      exit 2
      ;;
  esac
  echo "ok: $case_name"
}

if [ "${1-}" = "--bare-root" ]; then
  shift
  run_bare_root_case "$@"
  exit 0
fi

# --- the link ---------------------------------------------------------------------

binary=$1
dynamic=$(readelf -d "$binary")
case $dynamic in
  *"There is no dynamic section in this file."*) ;;
  *)
    echo "$binary has a dynamic section:" >&2
    echo "$dynamic" >&2
    exit 1
    ;;
esac
echo "$binary: no dynamic section"
