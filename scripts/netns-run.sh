#!/bin/sh
# usage: scripts/netns-run.sh CMD [ARGS...]
#
# Runs CMD in a private network and mount namespace: the only interface is loopback,
# and testing/hosts replaces /etc/hosts there, so the test services' host names
# resolve to loopback addresses and no traffic can leave the namespace. The bind
# mount is private to the namespace and disappears with it.
#
# As root the namespaces are created directly; otherwise inside a new user namespace
# that maps the caller to root. Exits with CMD's status, or 125 when the namespace
# cannot be set up.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 125
fi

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

exec unshare $user_namespace --net --mount --propagation private -- sh -c '
  hosts=$1
  shift
  ip link set lo up && mount --bind "$hosts" /etc/hosts || exit 125
  exec "$@"
' netns-run "$hosts" "$@"
