#!/usr/bin/env bash
# usage: scripts/sign-release.sh DIST | --check-key
#
# Signs DIST/SHA256SUMS with the private SSH key at KORVUN_SIGNING_KEY (or the public
# half of a key held by ssh-agent) into DIST/SHA256SUMS.sig, in the namespace "file",
# then checks the signature as users do: against the principal korvun-release of
# allowed_signers at the top of the checkout (KORVUN_ALLOWED_SIGNERS names another).
# A key that file does not list makes no signature. --check-key makes the same check
# on a scratch file and keeps nothing, so that scripts/release.sh, which runs both,
# refuses a key before it builds.
set -euo pipefail

dist=${1:?usage: $0 DIST | --check-key}
key=${KORVUN_SIGNING_KEY:?set KORVUN_SIGNING_KEY to the path of the release key}
allowed_signers=${KORVUN_ALLOWED_SIGNERS:-$(dirname "$0")/../allowed_signers}
if [[ $dist == --check-key ]]; then
  dist=$(mktemp -d)
  trap 'rm -rf "$dist"' EXIT
  echo "a scratch file to check the signing key" >"$dist/SHA256SUMS"
fi

rm -f "$dist/SHA256SUMS.sig"
ssh-keygen -q -Y sign -n file -f "$key" "$dist/SHA256SUMS"
if ! ssh-keygen -Y verify -f "$allowed_signers" -I korvun-release -n file \
  -s "$dist/SHA256SUMS.sig" <"$dist/SHA256SUMS" >&2; then
  rm -f "$dist/SHA256SUMS.sig"
  echo "sign-release.sh: the key $key is not the korvun-release key of $allowed_signers" >&2
  exit 1
fi
