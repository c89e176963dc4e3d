#!/usr/bin/env bash
# usage: release_files_test.sh CASE SOURCE_DIR
#
# The release side of signed checksums and release notes, with a key made here:
#   signed_sums_verify          scripts/sign-release.sh signs SHA256SUMS with a key that
#                               allowed_signers lists; users' check accepts it and
#                               refuses the sums once changed
#   unlisted_key_signs_nothing  a key allowed_signers does not list leaves no signature
#   release_needs_a_key         scripts/release.sh refuses a release (KORVUN_PRERELEASE
#                               empty) without KORVUN_SIGNING_KEY before building anything
#   refuses_before_building.WHY scripts/release.sh stops within seconds, before it
#                               configures or builds anything, for WHY:
#                               release_without_notes (no "## <version>" section),
#                               unset_prerelease_without_notes (KORVUN_PRERELEASE unset
#                               is a development build: no "## Unreleased" section),
#                               unlisted_key (a key allowed_signers does not list)
#   project_key_is_listed       allowed_signers holds one well-formed key for the
#                               principal korvun-release, for signatures of files only
#   notes.WHAT                  scripts/release-notes.py picks the version's section
#                               of a change log (WHAT: development_build, release,
#                               release_without_section)
set -euo pipefail

case_name=$1
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# make_key NAME: a throwaway ed25519 key pair $work/NAME and $work/NAME.pub.
make_key() {
  ssh-keygen -q -t ed25519 -N '' -C "$1" -f "$work/$1"
}

# A dist folder with SHA256SUMS, and allowed_signers listing the key "release" as
# korvun-release.
make_dist() {
  mkdir "$work/dist"
  printf 'korvun\n' >"$work/dist/korvun-1.2.3-linux-x86_64.tar.gz"
  (cd "$work/dist" && sha256sum -- * >SHA256SUMS)
  make_key release
  echo "korvun-release namespaces=\"file\" $(cat "$work/release.pub")" >"$work/allowed_signers"
}

sign() {
  KORVUN_SIGNING_KEY=$work/$1 KORVUN_ALLOWED_SIGNERS=$work/allowed_signers \
    bash "$source_dir/scripts/sign-release.sh" "$work/dist"
}

# The check the README, the action and the template make.
users_check() {
  ssh-keygen -Y verify -f "$1" -I korvun-release -n file -s "$work/dist/SHA256SUMS.sig" \
    <"$work/dist/SHA256SUMS"
}

# notes_case WHAT: release-notes.py on a change log of two sections.
notes_case() {
  cat >"$work/CHANGELOG.md" <<'EOF'
# Changes

## Unreleased

- the work since 1.2.3

## 1.2.3 — 2026-01-02

- what 1.2.3 brought
EOF
  local version expected status=0
  case $1 in
    development_build) version=1.2.4~dev.3+g1a2b3c4 expected='the work since 1.2.3' ;;
    release) version=1.2.3 expected='what 1.2.3 brought' ;;
    release_without_section) version=1.2.4 expected='has no section "## 1.2.4"' ;;
    *) fail "unknown notes case $1" ;;
  esac
  python3 "$source_dir/scripts/release-notes.py" "$work/CHANGELOG.md" "$version" >"$work/notes" \
    2>&1 || status=$?
  cat "$work/notes"
  grep -qF -- "$expected" "$work/notes" || fail "the notes lack: $expected"
  if [[ $1 == release_without_section ]]; then
    ((status != 0)) || fail "a release without its section succeeded"
  else
    ((status == 0)) || fail "release-notes.py failed"
    head -1 "$work/notes" | grep -qxF "# korvun $version" || fail "the notes are not headed by the version"
    [[ $(grep -c '^- ' "$work/notes") == 1 ]] || fail "the notes hold another version's lines"
  fi
}

# refuses_before_building WHY: release.sh in a scratch commit of the scripts, the CMake
# files and a change log that lacks the section WHY needs.
refuses_before_building() {
  local tree=$work/tree changelog=$'# Changes\n\n## Unreleased\n\n- work\n' expected
  local environment=(KORVUN_PRERELEASE= KORVUN_SIGNING_KEY="$work/release"
    KORVUN_ALLOWED_SIGNERS="$work/allowed_signers")
  make_key release
  echo "korvun-release namespaces=\"file\" $(cat "$work/release.pub")" >"$work/allowed_signers"
  case $1 in
    release_without_notes) expected='has no section "## 0.1.0"' ;;
    unset_prerelease_without_notes)
      changelog=$'# Changes\n\n## 0.1.0\n\n- the release\n'
      environment=(-u KORVUN_PRERELEASE)
      expected='has no section "## Unreleased"'
      ;;
    unlisted_key)
      make_key stranger
      environment=(KORVUN_PRERELEASE=dev KORVUN_SIGNING_KEY="$work/stranger"
        KORVUN_ALLOWED_SIGNERS="$work/allowed_signers")
      expected="is not the korvun-release key of"
      ;;
    *) fail "unknown refusal $1" ;;
  esac
  mkdir "$tree"
  cp -r "$source_dir/CMakeLists.txt" "$source_dir/cmake" "$source_dir/scripts" "$tree/"
  printf '%s' "$changelog" >"$tree/CHANGELOG.md"
  git -C "$tree" init -q && git -C "$tree" add -A &&
    git -C "$tree" -c user.name=korvun -c user.email=korvun@localhost commit -qm scratch
  local status=0
  env "${environment[@]}" KORVUN_BUILD_DIR="$work/build" KORVUN_DIST_DIR="$work/dist" \
    bash "$tree/scripts/release.sh" --x86-64-only >"$work/messages" 2>&1 || status=$?
  cat "$work/messages"
  ((status != 0)) || fail "release.sh succeeded"
  grep -qF -- "$expected" "$work/messages" || fail "no reason given: $expected"
  [[ ! -e $work/build && ! -e $work/dist ]] || fail "release.sh configured or built before refusing"
}

case $case_name in
  signed_sums_verify)
    make_dist
    sign release || fail "sign-release.sh failed"
    users_check "$work/allowed_signers" || fail "the signature does not verify"
    printf '%s  korvun-1.2.3-linux-x86_64.tar.gz\n' "$(printf 'other' | sha256sum | cut -c1-64)" \
      >"$work/dist/SHA256SUMS"
    ! users_check "$work/allowed_signers" || fail "changed sums verify"
    ;;
  unlisted_key_signs_nothing)
    make_dist
    make_key stranger
    ! sign stranger 2>"$work/messages" || fail "a key not in allowed_signers signed"
    cat "$work/messages"
    grep -qF "is not the korvun-release key of" "$work/messages" || fail "no reason given"
    [[ ! -e $work/dist/SHA256SUMS.sig ]] || fail "a signature was left behind"
    ;;
  release_needs_a_key)
    status=0
    (cd "$source_dir" && env -u KORVUN_SIGNING_KEY KORVUN_PRERELEASE= KORVUN_BUILD_DIR="$work/build" \
      KORVUN_DIST_DIR="$work/dist" bash scripts/release.sh --x86-64-only) >"$work/messages" 2>&1 ||
      status=$?
    cat "$work/messages"
    ((status != 0)) || fail "a release was made without a key"
    grep -qF "a release (KORVUN_PRERELEASE empty) is signed: set KORVUN_SIGNING_KEY" "$work/messages" ||
      fail "no reason given"
    [[ ! -e $work/build && ! -e $work/dist ]] || fail "release.sh built before refusing"
    ;;
  project_key_is_listed)
    mapfile -t lines <"$source_dir/allowed_signers"
    [[ ${#lines[@]} == 1 ]] || fail "allowed_signers holds ${#lines[@]} lines"
    read -r principal options type key comment <<<"${lines[0]}"
    [[ $principal == korvun-release && $options == 'namespaces="file"' ]] ||
      fail "the line starts \"$principal $options\""
    echo "$type $key $comment" | ssh-keygen -l -f - || fail "no key of a known type: $type"
    ;;
  notes.*) notes_case "${case_name#notes.}" ;;
  refuses_before_building.*) refuses_before_building "${case_name#refuses_before_building.}" ;;
  *) fail "unknown case $case_name" ;;
esac
echo PASS
