#!/usr/bin/env bash
# usage: minimal_builds_test.sh SOURCE_DIR
#
# A build needs only what it builds: the library alone configures without GoogleTest
# and unicode-data and never looks for cpp-httplib, and the tool alone without
# GoogleTest and cpp-httplib; neither looks for gRPC, which only the test services
# use, nor for libcurl, which no part of the build uses. Configures each in a fresh
# directory with GoogleTest, libcurl, gRPC and unicode-data made unfindable; nothing
# is compiled.
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unfindable=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_gRPC=ON -DKORVUN_UNICODE_DATA=/nonexistent/UnicodeData.txt)

configure() {
  local name=$1
  shift
  echo "== $name: $*"
  if ! cmake -S "$source_dir" -B "$work/$name" "$@" >"$work/$name.log" 2>&1; then
    cat "$work/$name.log"
    return 1
  fi
}

# cpp-httplib is found through pkg-config, which leaves its name in the cache.
never_looked_for_httplib() {
  if grep -q CPP_HTTPLIB "$work/$1/CMakeCache.txt"; then
    echo "$1 looked for cpp-httplib" >&2
    return 1
  fi
}

configure library-only "${unfindable[@]}" -DBUILD_TESTING=OFF -DKORVUN_BUILD_TOOL=OFF \
  -DKORVUN_BUILD_TESTBED=OFF
never_looked_for_httplib library-only
configure tool-only -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_gRPC=ON -DBUILD_TESTING=OFF -DKORVUN_BUILD_TESTBED=OFF
never_looked_for_httplib tool-only
# The same switches that leave something out must make its needs matter again.
if configure tool-without-unicode-data "${unfindable[@]}" -DBUILD_TESTING=OFF \
  -DKORVUN_BUILD_TESTBED=OFF; then
  echo "the tool configured without unicode-data" >&2
  exit 1
fi
echo "the tool alone still needs unicode-data, as it should"
