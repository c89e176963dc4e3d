#!/bin/sh
# usage: scripts/netns-run.sh [--host NAME]... CMD [ARGS...]
#
# Runs CMD in a private network and mount namespace: the only interface is loopback,
# and /etc/hosts there is a private copy of testing/hosts, so the test services' host
# names resolve to loopback addresses and no traffic can leave the namespace. Each
# --host NAME adds a name of its own address (127.0.1.1, 127.0.1.2, …), e.g. the hosts
# of another tenant or stack domain for korvun-testbed. The copy is bind-mounted over
# /etc/hosts only inside the namespace and disappears with it; testing/hosts and the
# machine's /etc/hosts are never written.
#
# As root the namespaces are created directly; otherwise inside a new user namespace
# that maps the caller to root. Exits with CMD's status, or 125 when the namespace
# cannot be set up.
set -eu

usage() {
  echo "usage: $0 [--host NAME]... CMD [ARGS...]" >&2
  exit 125
}

extra_hosts=""
count=0
while [ "$#" -gt 0 ] && [ "$1" = "--host" ]; do
  [ "$#" -ge 2 ] || usage
  case $2 in
    "" | *[!A-Za-z0-9.-]*)
      echo "netns-run: --host takes a host name (letters, digits, \".\" and \"-\"), not \"$2\"" >&2
      exit 125
      ;;
  esac
  count=$((count + 1))
  if [ "$count" -gt 254 ]; then
    echo "netns-run: at most 254 names with --host" >&2
    exit 125
  fi
  extra_hosts="${extra_hosts}127.0.1.$count	$2
"
  shift 2
done
[ "$#" -gt 0 ] || usage

hosts="$(cd "$(dirname "$0")/.." && pwd)/testing/hosts"

user_namespace=""
[ "$(id -u)" -eq 0 ] || user_namespace="--map-root-user"

# Probed apart from the real run, so that a refusal is not mistaken for CMD failing.
if ! refusal=$(unshare $user_namespace --net --mount true 2>&1); then
  echo "netns-run: cannot create a private network namespace: $refusal" >&2
  if [ -n "$user_namespace" ]; then
    echo "netns-run: unprivileged user namespaces are not allowed on this machine;" \
      "allow them (sysctl user.max_user_namespaces, kernel.unprivileged_userns_clone)" \
      "or run as root" >&2
  fi
  exit 125
fi

# The copy's file is removed once mounted: the mount keeps it for the namespace alone.
exec unshare $user_namespace --net --mount --propagation private -- sh -c '
  hosts=$1
  extra_hosts=$2
  shift 2
  copy=$(mktemp) || exit 125
  { cat "$hosts" && printf "%s" "$extra_hosts"; } >"$copy" &&
    chmod 644 "$copy" && ip link set lo up && mount --bind "$copy" /etc/hosts
  mounted=$?
  rm -f "$copy"
  [ "$mounted" -eq 0 ] || exit 125
  exec "$@"
' netns-run "$hosts" "$extra_hosts" "$@"
