#!/usr/bin/env bash
# Prints what a korvun run costs against korvun-testbed in a private network namespace,
# next to what the same work costs without korvun:
#   - korvun's full GitHub Actions-style run (token service, token exchange, credentials
#     call) against three curl processes doing the same three exchanges, the floor a
#     shell script would reach;
#   - korvun's usage-error exit (no network) against /bin/true.
# Each comparison runs three times: trusting only the test bed's CA; trusting the system
# bundle plus the test CA (SSL_CERT_FILE); and that bundle together with the system's
# certificate directory (SSL_CERT_DIR as well, as many CI images set). The runs alternate, so that
# whatever else the machine does weighs on both sides alike. It prints medians, peak
# resident memory and the ratios, each next to the target it is read against: a full
# run at most 0.2 times the curl processes with one root and 0.12 times with the system
# bundle, a usage error at most 1.3 times /bin/true, a full run's peak at most 8 MiB, the
# stripped binary at most 8 MiB. Last,
# how long the JSON readers take over 4 MiB documents, which grows linearly with their
# size. Figures only; nothing passes or fails on them.
#   usage: scripts/bench.sh [RUNS]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/testbed-lib.sh

[[ "${1:-}" == --inside ]] || build_and_reenter_in_namespace scripts/bench.sh "${1:-20}"
build_dir=$2
runs=$3
start_testbed "$build_dir"

# The binary as installed: stripped.
korvun=$testbed_state/korvun
strip -o "$korvun" "$build_dir/korvun"
one_root=$SSL_CERT_FILE
bundle_and_ca=$testbed_state/bundle-and-ca.pem
cat /etc/ssl/certs/ca-certificates.crt "$one_root" >"$bundle_and_ca"

client_id=urn:korvun:t1:workload:github_idtoken
idp_url=https://t1.id.$KORVUN_STACK_DOMAIN
controller_url=https://t1.ec.$KORVUN_STACK_DOMAIN
korvun_run=("$korvun" credentials get -client_id "$client_id"
  -server_workload_host db.example.test -server_workload_port 5432)
usage_error=("$korvun" credentials get)

# The GetCredentials call as one gRPC frame: a 0 byte, the message length (4 bytes, big
# endian) and the message, fields 1 (client_request) and 4 (credentials_request).
grpc_frame=$testbed_state/get-credentials.bin
write_grpc_frame() {
  local client_request='{"version":"1.0.0","target":{"host":"db.example.test","port":5432,"protocol":"TCP"}}'
  local names='{"credentials":["TOKEN"]}'
  local length=$((2 + ${#client_request} + 2 + ${#names}))
  printf "\\x00\\x00\\x00\\x00\\x$(printf %02x "$length")\\x0a\\x$(printf %02x "${#client_request}")%s\\x22\\x$(printf %02x "${#names}")%s" \
    "$client_request" "$names" >"$grpc_frame"
}
write_grpc_frame

# The three exchanges of a run with one curl process each; the values are cut out of
# the replies by the shell itself, so that no other process is counted.
curl_run() {
  local trust=(--cacert "$1") reply
  [[ -z ${SSL_CERT_DIR:-} ]] || trust+=(--capath "$SSL_CERT_DIR")
  reply=$(curl -sS --fail "${trust[@]}" -H "Authorization: Bearer $ACTIONS_ID_TOKEN_REQUEST_TOKEN" \
    "$ACTIONS_ID_TOKEN_REQUEST_URL&audience=$idp_url")
  [[ $reply =~ \"value\":\"([^\"]+)\" ]] || return 1
  local id_token=${BASH_REMATCH[1]}
  reply=$(curl -sS --fail --http1.1 "${trust[@]}" \
    --data-urlencode "attestation={\"github\":{\"identityToken\":\"$id_token\"},\"version\":\"1.0.0\"}" \
    --data-urlencode "client_id=$client_id" --data grant_type=client_credentials \
    "$idp_url/connect/token")
  [[ $reply =~ \"access_token\":\"([^\"]+)\" ]] || return 1
  curl -sS --fail --http2 "${trust[@]}" -H "Content-Type: application/grpc" -H "TE: trailers" \
    -H "Authorization: Bearer ${BASH_REMATCH[1]}" --data-binary "@$grpc_frame" \
    -o /dev/null "$controller_url/korvun.EdgeCommander/GetCredentials"
}

# Wall time of one command in microseconds, measured by the shell itself.
elapsed_us() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  local end=$EPOCHREALTIME
  echo $((${end/[.,]/} - ${start/[.,]/}))
}

# Peak resident set (KiB) of a command.
peak_kib() {
  /usr/bin/time -f '%M' -o "$testbed_state/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$testbed_state/rss"
}
# The largest peak resident set of the three curl processes of a run.
curl_peak_kib() {
  : >"$testbed_state/curl-rss"
  curl() { /usr/bin/time -f '%M' -a -o "$testbed_state/curl-rss" curl "$@"; }
  curl_run "$1" >/dev/null 2>&1 || true
  unset -f curl
  grep -E '^[0-9]+$' "$testbed_state/curl-rss" | sort -n | tail -n 1
}

median_ms() { sort -n | awk '{v[NR] = $1} END {printf "%.1f", v[int((NR + 1) / 2)] / 1000}'; }

# compare LABEL TRUST_FILE RUN_TARGET [CERT_DIR]; RUN_TARGET: the full run / curl ratio
# aimed at.
compare() {
  local label=$1 trust=$2 run_target=$3 directory=${4:-}
  export SSL_CERT_FILE=$trust
  if [[ -n $directory ]]; then export SSL_CERT_DIR=$directory; else unset SSL_CERT_DIR; fi
  "${korvun_run[@]}" >/dev/null || { echo "korvun run failed with $label" >&2; exit 1; }
  curl_run "$trust" >/dev/null || { echo "curl run failed with $label" >&2; exit 1; }
  local korvun_times=() curl_times=() usage_times=() true_times=()
  for _ in $(seq "$runs"); do
    korvun_times+=("$(elapsed_us "${korvun_run[@]}")")
    curl_times+=("$(elapsed_us curl_run "$trust")")
    usage_times+=("$(elapsed_us "${usage_error[@]}")")
    true_times+=("$(elapsed_us /bin/true)")
  done
  local k c u t
  k=$(printf '%s\n' "${korvun_times[@]}" | median_ms)
  c=$(printf '%s\n' "${curl_times[@]}" | median_ms)
  u=$(printf '%s\n' "${usage_times[@]}" | median_ms)
  t=$(printf '%s\n' "${true_times[@]}" | median_ms)
  local k_rss c_rss u_rss t_rss
  k_rss=$(peak_kib "${korvun_run[@]}")
  c_rss=$(curl_peak_kib "$trust")
  u_rss=$(peak_kib "${usage_error[@]}")
  t_rss=$(peak_kib /bin/true)
  echo "== $label, medians of $runs alternating runs"
  printf '  %-34s %8s ms   peak RSS %6d KiB\n' "korvun full run" "$k" "$k_rss" \
    "three curl processes" "$c" "$c_rss" "korvun usage error (exit 1)" "$u" "$u_rss" \
    "/bin/true" "$t" "$t_rss"
  awk -v k="$k" -v c="$c" -v u="$u" -v t="$t" -v m="$k_rss" -v target="$run_target" 'BEGIN {
    printf "  full run / curl %.2fx (target <= %.2fx)   usage error / true %.2fx (target <= 1.3x)\n",
      k / c, target, u / t
    printf "  korvun peak %.1f MiB (target <= 8 MiB)\n", m / 1024 }'
}

compare "one trusted root" "$one_root" 0.2
compare "system bundle plus the test CA ($(grep -c 'BEGIN CERTIFICATE' "$bundle_and_ca") roots)" \
  "$bundle_and_ca" 0.12
compare "the same bundle and SSL_CERT_DIR=/etc/ssl/certs" "$bundle_and_ca" 0.12 /etc/ssl/certs
printf 'binary %d KiB stripped (target <= 8192 KiB; %d KiB as built), %d shared libraries loaded\n' \
  $(($(stat -c %s "$korvun") / 1024)) $(($(stat -c %s "$build_dir/korvun") / 1024)) \
  "$(ldd "$korvun" | grep -c '=>')"

# The JSON readers over 4 MiB documents: their time grows linearly with the size.
cmake --build "$build_dir" -j"$(nproc)" --target json_read_bench >/dev/null
"$build_dir/tests/json_read_bench"
