# shellcheck shell=sh
# How korvun's CI recipes install a korvun release: over HTTPS only, each download
# bounded in time, nothing of the release used before the signature of its SHA256SUMS
# verifies, and the tarball only when its own line in SHA256SUMS gives its SHA-256.
# scripts/generate-recipes.sh copies this file into the GitLab template; the GitHub
# Action reads it where it lies. Edit it here and run the script.
#
# POSIX sh (BusyBox sh, dash, bash), with curl, tar, gzip, sha256sum and OpenSSH's
# ssh-keygen. The recipe defines korvun_fail MESSAGE, which says why and exits 1.
# Every variable set here begins with korvun_.

# korvun_release_arch SETTING: prints this machine's architecture when there are korvun
# releases for it; fails naming SETTING, where a korvun built for it can be given.
korvun_release_arch() {
  korvun_machine=$(uname -m)
  case $korvun_machine in
    x86_64 | aarch64) printf '%s' "$korvun_machine" ;;
    *) korvun_fail "no korvun release for this runner's architecture \"$korvun_machine\" (there are x86_64 and aarch64); set $1 to a korvun built for it" ;;
  esac
}

# korvun_signers_file SETTING VALUE DIR: prints the path of the allowed_signers file
# (OpenSSH) that VALUE, the setting SETTING, gives: either the path of such a file or
# its lines themselves ("korvun-release namespaces="file" ssh-ed25519 AAAA…"), which
# are written to DIR/allowed_signers. Fails naming the cause when VALUE is neither.
korvun_signers_file() {
  case $2 in
    */* | .*)
      if [ -f "$2" ] && [ -r "$2" ]; then
        printf '%s' "$2"
        return
      fi ;;
  esac
  if korvun_signer_lines "$2"; then
    printf '%s\n' "$2" >"$3/allowed_signers"
    printf '%s' "$3/allowed_signers"
    return
  fi
  case $2 in
    *" "*) korvun_fail "$1 is neither a readable allowed_signers file nor allowed_signers lines: no line of it names the principal korvun-release with a public key" ;;
    *) korvun_fail "$1 is neither allowed_signers lines nor a readable file: there is no readable file \"$2\"" ;;
  esac
}

# korvun_signer_lines TEXT: some line of TEXT names the principal korvun-release
# followed by a public key ("ssh-…", "ecdsa-…" or "sk-…", after options if any).
korvun_signer_lines() {
  printf '%s\n' "$1" | grep -Eq '^[[:space:]]*([^[:space:]]*,)?korvun-release(,[^[:space:]]*)?[[:space:]].*(ssh-|ecdsa-|sk-)[^[:space:]]+[[:space:]]+[A-Za-z0-9+/]'
}

# korvun_fetch URL FILE MESSAGE: downloads URL to FILE over HTTPS only, redirects
# included, bounded in time; fails with MESSAGE.
korvun_fetch() {
  curl --fail --silent --show-error --location --proto '=https' --proto-redir '=https' \
    --connect-timeout 30 --max-time 300 --retry 2 -o "$2" "$1" || korvun_fail "$3"
}

# korvun_check_signature URL DIR SIGNERS WHOSE: fetches URL/SHA256SUMS and
# URL/SHA256SUMS.sig into DIR and fails unless the signature, in the namespace "file",
# is by the korvun-release key of the allowed_signers file SIGNERS (WHOSE says where
# that comes from). No sum in SHA256SUMS is trusted before this passes.
korvun_check_signature() {
  command -v ssh-keygen >/dev/null ||
    korvun_fail "checking the release's signature needs OpenSSH's ssh-keygen, which this runner lacks"
  korvun_fetch "$1/SHA256SUMS" "$2/SHA256SUMS" "cannot download $1/SHA256SUMS over HTTPS"
  korvun_unsigned="the release at $1 has no signature SHA256SUMS.sig (or it cannot be downloaded): korvun releases are signed, so nothing of this one is used"
  korvun_fetch "$1/SHA256SUMS.sig" "$2/SHA256SUMS.sig" "$korvun_unsigned"
  # A server may answer a missing file with a page of its own.
  korvun_line=""
  IFS= read -r korvun_line <"$2/SHA256SUMS.sig" || true
  [ "$korvun_line" = "-----BEGIN SSH SIGNATURE-----" ] || korvun_fail "$korvun_unsigned"
  ssh-keygen -Y verify -f "$3" -I korvun-release -n file -s "$2/SHA256SUMS.sig" \
    <"$2/SHA256SUMS" >&2 ||
    korvun_fail "the SHA256SUMS of $1 is not signed by the korvun-release key of $4 (it was changed after signing, or another key signed it): nothing of this release is used"
}

# korvun_sum_listed FILE SUMS: FILE's own line in SUMS, "HASH  NAME" or "HASH *NAME"
# with NAME its file name exactly, is there, and every such line gives its SHA-256.
# (Checking the lines that name files at hand says nothing of FILE when its own line
# is missing.)
korvun_sum_listed() {
  korvun_sum=$(sha256sum <"$1") || return 1
  korvun_sum=${korvun_sum%% *}
  korvun_file=${1##*/}
  korvun_listed=false
  while read -r korvun_line_sum korvun_line_file || [ -n "$korvun_line_sum" ]; do
    [ "$korvun_line_file" = "$korvun_file" ] || [ "$korvun_line_file" = "*$korvun_file" ] ||
      continue
    [ "$(printf '%s' "$korvun_line_sum" | tr 'A-F' 'a-f')" = "$korvun_sum" ] || return 1
    korvun_listed=true
  done <"$2"
  $korvun_listed
}

# korvun_install_release URL VERSION ARCH DIR SIGNERS WHOSE: installs the release
# VERSION for ARCH from URL into DIR, checked as korvun_check_signature and
# korvun_sum_listed check, and prints the path of its korvun.
korvun_install_release() {
  korvun_folder=korvun-$2-linux-$3
  korvun_check_signature "$1" "$4" "$5" "$6"
  korvun_fetch "$1/$korvun_folder.tar.gz" "$4/$korvun_folder.tar.gz" \
    "cannot install $korvun_folder: cannot download it from $1 over HTTPS"
  korvun_sum_listed "$4/$korvun_folder.tar.gz" "$4/SHA256SUMS" ||
    korvun_fail "cannot install $korvun_folder: no line of its SHA256SUMS lists it with its SHA-256 ($korvun_folder.tar.gz does not match the SHA256SUMS of $1)"
  tar -xzf "$4/$korvun_folder.tar.gz" -C "$4" ||
    korvun_fail "cannot install $korvun_folder: cannot unpack it"
  [ -x "$4/$korvun_folder/korvun" ] ||
    korvun_fail "cannot install $korvun_folder: $korvun_folder.tar.gz holds no $korvun_folder/korvun"
  printf '%s' "$4/$korvun_folder/korvun"
}
