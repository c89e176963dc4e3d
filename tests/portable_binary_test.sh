#!/bin/sh
# usage: portable_binary_test.sh BINARY
#
# Fails unless BINARY is one static executable: without a dynamic section (readelf -d)
# it loads no shared library, so it runs on any x86-64 Linux whatever C library and
# other libraries the machine has.
set -eu

binary=$1
dynamic=$(readelf -d "$binary")
case $dynamic in
  *"There is no dynamic section in this file."*) ;;
  *)
    echo "$binary has a dynamic section:" >&2
    echo "$dynamic" >&2
    exit 1
    ;;
esac
echo "$binary: no dynamic section"
