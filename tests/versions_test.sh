#!/usr/bin/env bash
# usage: versions_test.sh CASE SOURCE_DIR [RELEASE PRERELEASE VERSION PACKAGE_VERSION]
#
# The package versions of cmake/Version.cmake sort the way the builds were made, by
# dpkg's comparison and by rpm's own (rpm.vercmp), in scratch git repositories whose
# commits have fixed dates and so fixed hashes:
#   later_commit_sorts_above       a later commit whose hash sorts lower still sorts above
#   development_sorts_below_release every development build sorts below the release it
#                                  leads to, and above the release before it
#   shallow_clone_without_tags     a shallow clone without tags and a tree outside git
#                                  configure and count what they have
#   build_version_has_three_parts  every build version is release, tag and commit joined
#                                  by hyphens, a release's tag "release", which no
#                                  pre-release may take
#   this_checkout                  the build's PACKAGE_VERSION, computed for SOURCE_DIR
#                                  with RELEASE and PRERELEASE, has the shape its form
#                                  promises and names the commit its VERSION names, and
#                                  cmake/PrintVersion.cmake prints both versions before
#                                  any build
set -euo pipefail

case_name=$1
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# versions CHECKOUT RELEASE PRERELEASE: the package version and the build version.
versions() {
  cmake --log-level=warning -DPROJECT_SOURCE_DIR="$1" -DPROJECT_VERSION="$2" \
    -DKORVUN_PRERELEASE="$3" -P "$source_dir/cmake/PrintVersion.cmake"
}
package_version() { versions "$@" | cut -d' ' -f1; }
build_version() { versions "$@" | cut -d' ' -f2; }

# Fails unless version A sorts below version B for dpkg and for rpm.
expect_below() {
  local a=$1 b=$2
  echo "$a < $b"
  dpkg --compare-versions "$a" lt "$b" || fail "dpkg does not sort $a below $b"
  [[ $(rpm --eval "%{lua: print(rpm.vercmp('$a', '$b'))}") == -1 ]] ||
    fail "rpm does not sort $a below $b"
}

export GIT_AUTHOR_NAME=korvun GIT_AUTHOR_EMAIL=korvun@localhost \
  GIT_COMMITTER_NAME=korvun GIT_COMMITTER_EMAIL=korvun@localhost \
  GIT_AUTHOR_DATE=2026-01-01T00:00:00Z GIT_COMMITTER_DATE=2026-01-01T00:00:00Z \
  GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

repo=$work/repo
git -c init.defaultBranch=main init -q "$repo"
commit() { git -C "$repo" commit -q --allow-empty -m "$1"; }
head_commit() { git -C "$repo" rev-parse --short=7 HEAD; }

later_commit_sorts_above() {
  commit first
  local first_hash first second_hash second
  first_hash=$(head_commit)
  first=$(package_version "$repo" 0.1.0 dev)
  commit second
  second_hash=$(head_commit)
  second=$(package_version "$repo" 0.1.0 dev)
  [[ $second_hash < $first_hash ]] ||
    fail "the second commit's hash $second_hash should sort below $first_hash"
  expect_below "$first" "$second"
}

development_sorts_below_release() {
  local versions=() version release next
  for message in one two three; do
    commit "$message"
    versions+=("$(package_version "$repo" 0.1.0 dev)" "$(package_version "$repo" 0.1.0 rc)")
  done
  release=$(package_version "$repo" 0.1.0 "")
  [[ $release == 0.1.0 ]] || fail "a release is versioned $release, not 0.1.0"
  for version in "${versions[@]}"; do
    expect_below "$version" "$release"
  done
  git -C "$repo" tag v0.1.0
  commit four
  next=$(package_version "$repo" 0.2.0 dev)
  [[ $next == 0.2.0~dev.1+g$(head_commit) ]] || fail "the count does not restart after v0.1.0: $next"
  expect_below "$release" "$next"
  expect_below "$next" 0.2.0
}

shallow_clone_without_tags() {
  local version
  for message in one two three; do commit "$message"; done
  git -C "$repo" tag v0.0.1 HEAD~2
  git clone -q --depth 1 --no-tags "file://$repo" "$work/shallow"
  version=$(package_version "$work/shallow" 0.1.0 dev) || fail "a shallow clone fails"
  echo "shallow clone: $version"
  [[ $version == "0.1.0~dev.1+g$(head_commit)" ]] || fail "a shallow clone is versioned $version"
  mkdir "$work/plain"
  version=$(package_version "$work/plain" 0.1.0 dev) || fail "a tree outside git fails"
  echo "outside git: $version"
  [[ $version == 0.1.0~dev.0+gunknown ]] || fail "a tree outside git is versioned $version"
}

build_version_has_three_parts() {
  commit one
  local prerelease version
  for prerelease in dev rc1 ""; do
    version=$(build_version "$repo" 0.1.0 "$prerelease")
    echo "KORVUN_PRERELEASE=\"$prerelease\": $version"
    [[ $version == "0.1.0-${prerelease:-release}-$(head_commit)" ]] ||
      fail "the build version $version is not release, tag and commit"
  done
  ! versions "$repo" 0.1.0 release 2>"$work/messages" || fail "a pre-release took the tag release"
  grep -qF "the tag a release's build version carries" "$work/messages" || fail "no reason given"
}

this_checkout() {
  local release=$1 prerelease=$2 build_version=$3 version=$4
  local commit=${build_version##*-}
  echo "this checkout: $build_version, package version $version"
  [[ $(cmake --log-level=warning -DKORVUN_PRERELEASE="$prerelease" \
    -P "$source_dir/cmake/PrintVersion.cmake") == "$version $build_version" ]] ||
    fail "cmake/PrintVersion.cmake does not print the build's versions"
  if [[ -z $prerelease ]]; then
    [[ $version == "$release" ]] || fail "a release build is versioned $version"
    return
  fi
  [[ $version =~ ^${release//./\\.}~${prerelease//./\\.}\.[0-9]+\+g$commit$ ]] ||
    fail "$version is not $release~$prerelease.<count>+g$commit"
}

case $case_name in
  later_commit_sorts_above | development_sorts_below_release | shallow_clone_without_tags | \
    build_version_has_three_parts)
    "$case_name"
    ;;
  this_checkout) this_checkout "$3" "$4" "$5" "$6" ;;
  *) fail "unknown case $case_name" ;;
esac
