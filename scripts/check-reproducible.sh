#!/usr/bin/env bash
# usage: scripts/check-reproducible.sh
#
# Makes the x86-64 release files of HEAD twice and compares them byte for byte (cmp):
# first with build/ (KORVUN_BUILD_DIR), the build scripts/test.sh makes; then from a
# second checkout of HEAD in another folder, built from nothing (no object of the first
# build, no compiler cache) in a build folder outside that checkout, later, under
# another time zone, locale and umask. Only what the release files hold (the tool, its
# manual page and the library) is built the second time; the installed packages serve
# both builds. The image archive of both holds linux/amd64 alone. A file that differs fails
# the check, with diffoscope's account of the difference on standard error. Prints
# both builds' sha256sum lines side by side, and how long the second build took.
#
# Both builds get the pre-release tag KORVUN_PRERELEASE (default dev): the check needs
# no signing key.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "check-reproducible.sh: the checkout has changes that HEAD lacks; the check" \
    "compares builds of HEAD, so commit or stash them first" >&2
  exit 1
fi
export KORVUN_PRERELEASE=${KORVUN_PRERELEASE:-dev}

work=$(mktemp -d)
copy=$work/checkout
cleanup() {
  git worktree remove --force "$copy" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "check-reproducible.sh: the first build's release files" >&2
KORVUN_DIST_DIR=$work/first bash scripts/release.sh --x86-64-only >/dev/null

echo "check-reproducible.sh: the second build, in $copy" >&2
started=$SECONDS
(
  umask 077
  git worktree add --quiet --detach "$copy" HEAD
  cd "$copy"
  unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
  export CCACHE_DISABLE=1 TZ=XST-14 LANG=C.UTF-8 LC_ALL=C.UTF-8
  # Without the tests and the test bed, configuring needs none of their packages.
  cmake -S . -B "$work/second-build" -DBUILD_TESTING=OFF -DKORVUN_BUILD_TESTBED=OFF >/dev/null
  KORVUN_BUILD_DIR=$work/second-build KORVUN_DIST_DIR=$work/second \
    bash scripts/release.sh --x86-64-only >/dev/null
)
second_build_seconds=$((SECONDS - started))

# sums DIR: DIR's files' sha256sum lines, by name.
sums() { (cd "$1" && sha256sum -- *); }

printf '%-64s %s\n' "first build" "second build"
paste -d' ' <(sums "$work/first" | cut -c1-64) <(sums "$work/second")

status=0
if ! cmp <(ls "$work/first") <(ls "$work/second") >/dev/null; then
  echo "check-reproducible.sh: the builds made different files:" >&2
  diff <(ls "$work/first") <(ls "$work/second") >&2 || true
  status=1
fi
for file in "$work/first"/*; do
  name=${file##*/}
  [[ -e $work/second/$name ]] || continue
  if ! cmp "$file" "$work/second/$name" >&2; then
    diffoscope --text - "$file" "$work/second/$name" 2>&1 | head -n 300 >&2 || true
    status=1
  fi
done
echo "check-reproducible.sh: the second build took $second_build_seconds s" >&2
if ((status != 0)); then
  echo "check-reproducible.sh: FAILED: the two builds' release files differ" >&2
  exit 1
fi
echo "check-reproducible.sh: the two builds' release files are the same, byte for byte" >&2
