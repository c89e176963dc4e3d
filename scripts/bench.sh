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
#
# With --delayed, the same full run and curl processes over a link with real delay
# instead: korvun in this namespace, korvun-testbed in a network namespace of its own,
# the two joined through vde_switch and wirefilter (see set_up_delayed_link), with 0, 10
# and 40 ms added to the round trip. It prints, for each, the median run, the round
# trips a run costs ((run - run at 0 ms) / (RTT - RTT at 0 ms), the RTT measured as the
# time a TCP connection takes to open) beside the floor of 9 (3 exchanges x (TCP 1 +
# TLS 1.3 1 + request 1), nothing cached between runs), and korvun's own CPU time per
# run (user + system of its process, from wait4) with one root and with the system
# bundle, next to the targets it is read against.
#   usage: scripts/bench.sh [--delayed] [RUNS]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/testbed-lib.sh

if [[ "${1:-}" != --inside ]]; then
  mode=loopback
  if [[ "${1:-}" == --delayed ]]; then
    mode=delayed
    shift
  fi
  build_and_reenter_in_namespace scripts/bench.sh "${1:-20}" "$mode"
fi
build_dir=$2
runs=$3
mode=$4

# --- The delayed link ------------------------------------------------------------------
# korvun runs in this namespace (netns-run.sh's), korvun-testbed in a network namespace of
# its own. The test bed's link (a veth pair) reaches the bridge of this namespace through
# a hub and a delay line, as this kernel has no netem:
#   test bed: kv-srv ~ kv-srv-host on bridge kv-srv-br, with tap kv-tap-a
#     -> vde_switch --hub on kv-tap-a -> wirefilter -d MS -> tap kv-tap-b on bridge kv-net,
#   which holds korvun's address.
# wirefilter delays each direction by MS, half the round trip added. Every address is in
# 198.18.0.0/24, the range set aside for benchmarks, and lives in these two namespaces
# alone: the test bed's host names resolve to its own namespace through a copy of
# testing/hosts bind-mounted over /etc/hosts here (both namespaces share this mount
# namespace), and nothing routes anywhere else.
delay_dir=""
server_namespace=""

set_up_delayed_link() {
  delay_dir=$(mktemp -d)
  trap 'tear_down_delayed_link' EXIT
  sed -E '/localhost/!s/^127\.0\.0\.([0-9]+)/198.18.0.\1/' testing/hosts >"$delay_dir/hosts"
  # In place of netns-run.sh's copy, whose file is gone, so nothing can be mounted on it.
  umount /etc/hosts
  mount --bind "$delay_dir/hosts" /etc/hosts
  unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
  server_namespace=$!
  until [[ $(readlink "/proc/$server_namespace/ns/net") != $(readlink /proc/self/ns/net) ]]; do
    sleep 0.01
  done
  local in_server=(nsenter --target "$server_namespace" --net --)
  local address
  ip link add kv-net type bridge
  ip addr add 198.18.0.2/24 dev kv-net
  ip link add kv-srv type veth peer name kv-srv-host
  ip link set kv-srv netns "$server_namespace"
  "${in_server[@]}" ip link set lo up
  for address in $(awk '$1 ~ /^198\.18\.0\./ {print $1}' "$delay_dir/hosts"); do
    "${in_server[@]}" ip addr add "$address/24" dev kv-srv
  done
  "${in_server[@]}" ip link set kv-srv up
  ip link add kv-srv-br type bridge
  ip link set kv-srv-host master kv-srv-br
  ip tuntap add dev kv-tap-a mode tap
  ip link set kv-tap-a master kv-srv-br
  ip tuntap add dev kv-tap-b mode tap
  ip link set kv-tap-b master kv-net
  local device
  for device in kv-net kv-srv-host kv-srv-br kv-tap-a kv-tap-b; do ip link set "$device" up; done
  vde_switch --daemon --hub --tap kv-tap-a --sock "$delay_dir/switch" \
    --pidfile "$delay_dir/switch.pid" </dev/null >"$delay_dir/switch.log" 2>&1
  testbed_launcher=("${in_server[@]}")
}

# Restarts the delay line with `MS` of delay in each direction (0: none).
set_link_delay() {
  stop_delay_line
  local delay=()
  (($1 == 0)) || delay=(-d "$1")
  rm -f "$delay_dir/wirefilter.group"
  # In a session and process group of its own, so that the whole line (the shell, the
  # sleep that holds wirefilter's console open, wirefilter) stops at once. Not through
  # dpipe, which damages packets.
  setsid -f sh -c 'echo "$$" >"$0"; sleep infinity | wirefilter "$@"' \
    "$delay_dir/wirefilter.group" -v "$delay_dir/switch:tap://kv-tap-b" "${delay[@]}" \
    </dev/null >"$delay_dir/wirefilter.log" 2>&1
  until [[ -s $delay_dir/wirefilter.group ]]; do sleep 0.01; done
}

stop_delay_line() {
  [[ -s $delay_dir/wirefilter.group ]] || return 0
  kill -- "-$(cat "$delay_dir/wirefilter.group")" 2>/dev/null || true
  rm -f "$delay_dir/wirefilter.group"
}

tear_down_delayed_link() {
  stop_delay_line
  [[ ! -s $delay_dir/switch.pid ]] || kill "$(cat "$delay_dir/switch.pid")" 2>/dev/null || true
  [[ -z $server_namespace ]] || kill "$server_namespace" 2>/dev/null || true
  rm -rf "$delay_dir"
}

# The median time, in microseconds, that opening a TCP connection to HOST:PORT takes: one
# round trip. Waits (at most 10 s) for the first connection, as a restarted delay line
# takes a moment to carry packets.
connect_us() {
  python3 -c '
import socket, statistics, sys, time
host, port = sys.argv[1], int(sys.argv[2])
deadline = time.monotonic() + 10
while True:
    try:
        socket.create_connection((host, port), timeout=1).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
times = []
for _ in range(9):
    start = time.monotonic()
    socket.create_connection((host, port), timeout=5).close()
    times.append(time.monotonic() - start)
print(round(statistics.median(times) * 1e6))' "$@"
}

if [[ $mode == delayed ]]; then
  # Before the test bed starts: it binds to the addresses its host names resolve to.
  set_up_delayed_link
fi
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

# Runs a command once, its output discarded; prints its wall time and its CPU time (user
# + system, from wait4), both in microseconds.
measured_run() {
  python3 -c '
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, usage = os.wait4(child.pid, 0)
wall = time.monotonic() - start
print(round(wall * 1e6), round((usage.ru_utime + usage.ru_stime) * 1e6))' "$@"
}

# The figures of --delayed: for each added RTT, korvun's run with one root, the same with
# the system bundle and the three curl processes, alternating.
delayed_figures() {
  unset SSL_CERT_DIR
  export -f curl_run
  export idp_url client_id controller_url grpc_frame
  local curl_command=(bash -c 'curl_run "$0"' "$one_root")
  local rtt run rows=() cpu_one=() cpu_bundle=()
  for rtt in 0 10 40; do
    set_link_delay $((rtt / 2))
    local connect korvun_times=() bundle_times=() curl_times=()
    connect=$(connect_us "t1.ec.$KORVUN_STACK_DOMAIN" 443)
    SSL_CERT_FILE=$one_root "${korvun_run[@]}" >/dev/null ||
      { echo "korvun run failed over the delayed link" >&2; exit 1; }
    "${curl_command[@]}" >/dev/null || { echo "curl run failed over the delayed link" >&2; exit 1; }
    for _ in $(seq "$runs"); do
      run=$(SSL_CERT_FILE=$one_root measured_run "${korvun_run[@]}")
      korvun_times+=("${run% *}")
      cpu_one+=("${run#* }")
      run=$(SSL_CERT_FILE=$bundle_and_ca measured_run "${korvun_run[@]}")
      bundle_times+=("${run% *}")
      cpu_bundle+=("${run#* }")
      run=$(measured_run "${curl_command[@]}")
      curl_times+=("${run% *}")
    done
    rows+=("$rtt $((connect / 1000)).$((connect % 1000 / 100)) \
$(printf '%s\n' "${korvun_times[@]}" | median_ms) \
$(printf '%s\n' "${bundle_times[@]}" | median_ms) \
$(printf '%s\n' "${curl_times[@]}" | median_ms)")
  done
  echo "== delayed link (korvun here, korvun-testbed in a namespace of its own, through" \
    "vde_switch and wirefilter), medians of $runs alternating runs"
  printf '%s\n' "${rows[@]}" | awk '
    { rtt[NR] = $1; measured[NR] = $2; one[NR] = $3; bundle[NR] = $4; curl[NR] = $5 }
    function trips(times, i) {
      return i == 1 ? "-" : sprintf("%.1f", (times[i] - times[1]) / (measured[i] - measured[1]))
    }
    END {
      printf "  %-9s %-10s %-25s %-25s %s\n", "added", "RTT", "korvun, one root",
        "korvun, system bundle", "three curl processes"
      printf "  %-9s %-10s %-25s %-25s %s\n", "RTT", "measured", "run ms / round trips",
        "run ms / round trips", "run ms / round trips"
      for (i = 1; i <= NR; i++)
        printf "  %-9s %-10s %8.1f %6s %9s %8.1f %6s %9s %8.1f %6s\n", rtt[i] " ms",
          measured[i] " ms", one[i], trips(one, i), "", bundle[i], trips(bundle, i), "",
          curl[i], trips(curl, i)
      print "  the floor: 9 round trips (3 exchanges x (TCP 1 + TLS 1.3 1 + request 1))"
    }'
  local one bundle
  one=$(printf '%s\n' "${cpu_one[@]}" | median_ms)
  bundle=$(printf '%s\n' "${cpu_bundle[@]}" | median_ms)
  echo "== korvun's own CPU per run (user + system of its process), medians of all runs above"
  printf '  %-34s %6s ms   (target <= 10.2 ms: 0.5x an independent peer'"'"'s 20.4 ms)\n' \
    "one trusted root" "$one"
  printf '  %-34s %6s ms   (target <= 12.7 ms: 0.3x its 42.3 ms)\n' \
    "system bundle plus the test CA" "$bundle"
}

if [[ $mode == delayed ]]; then
  delayed_figures
  exit 0
fi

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
