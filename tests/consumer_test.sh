#!/usr/bin/env bash
# usage: consumer_test.sh BUILD_DIR SOURCE_DIR LIBDIR
#
# What a library user does: installs korvun-dev into a fresh prefix, builds the
# example it ships (share/doc/korvun-dev/examples) against it once with its CMake
# project, which finds the library with find_package(korvun), and once with
# pkg-config, and runs both against korvun-testbed; each must print the credential the
# test bed serves. Runs inside a private network namespace.
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
libdir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
examples=$prefix/share/doc/korvun-dev/examples

echo "== install korvun-dev into $prefix"
cmake --install "$build_dir" --prefix "$prefix" --component korvun-dev >/dev/null
find "$prefix" -type f | sed "s|^$prefix/||" | sort

echo "== build with find_package(korvun)"
cmake -S "$examples" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null

echo "== build with pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -ra cflags <<<"$(pkg-config --cflags korvun)"
read -ra libs <<<"$(pkg-config --static --libs korvun)"
mkdir "$work/with-pkg-config"
g++ -std=c++20 "${cflags[@]}" "$examples/print_credentials.cpp" "${libs[@]}" \
  -o "$work/with-pkg-config/print_credentials"

# shellcheck source=scripts/testbed-lib.sh
source "$source_dir/scripts/testbed-lib.sh"
start_testbed "$build_dir" --credential TOKEN=consumer-test-secret
status=0
for build in with-cmake with-pkg-config; do
  echo "== $build/print_credentials"
  output=$("$work/$build/print_credentials" urn:korvun:t1:workload:github_idtoken \
    db.example.test 5432)
  echo "$output"
  if [[ $output != "TOKEN=consumer-test-secret" ]]; then
    echo "expected TOKEN=consumer-test-secret" >&2
    status=1
  fi
done
exit $status
