# shellcheck shell=bash
# Sourced by the tests that download a korvun release, inside scripts/netns-run.sh
# --host releases.example.test, after scripts/testbed-lib.sh.

# serve_release DIR: serves DIR over HTTPS as https://releases.example.test/ until the
# calling shell exits, with a certificate made here, $work/server-cert.pem, for curl
# to trust (CURL_CA_BUNDLE); the calling shell's EXIT trap, set before, runs as well.
serve_release() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=releases.example.test \
    -addext subjectAltName=DNS:releases.example.test \
    -keyout "$work/server-key.pem" -out "$work/server-cert.pem" 2>/dev/null
  mkfifo "$work/server.out"
  (cd "$1" && exec openssl s_server -WWW -accept releases.example.test:443 \
    -cert "$work/server-cert.pem" -key "$work/server-key.pem") >"$work/server.out" 2>&1 &
  server_pid=$!
  local previous_exit_trap
  previous_exit_trap=$(exit_trap_command)
  trap 'kill "$server_pid" 2>/dev/null; '"$previous_exit_trap" EXIT
  local line serving=false
  exec 3<"$work/server.out"
  while IFS= read -r line <&3; do
    if [[ $line == ACCEPT ]]; then
      serving=true
      break
    fi
  done
  cat <&3 >/dev/null &
  exec 3<&-
  $serving || { echo "openssl s_server did not start" >&2; exit 1; }
}
