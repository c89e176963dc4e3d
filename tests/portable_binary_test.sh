#!/bin/sh
# usage: portable_binary_test.sh BINARY
#
# Fails when BINARY needs a shared library other than glibc's own, libcurl.so.4,
# libssl.so.3, libcrypto.so.3 and libz.so.1 (readelf -d), or a glibc symbol version
# newer than GLIBC_2.34 (objdump -T): what Debian 12+, Ubuntu 22.04+ and RHEL 9 all have.
set -eu

binary=$1
allowed="libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2
ld-linux-x86-64.so.2 libcurl.so.4 libssl.so.3 libcrypto.so.3 libz.so.1"
newest_allowed=GLIBC_2.34

needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "no NEEDED entry in $binary" >&2; exit 1; }
status=0
for library in $needed; do
  case " $(echo $allowed) " in
    *" $library "*) ;;
    *) echo "needs $library, which a CI runner may not have" >&2; status=1 ;;
  esac
done

versions=$(objdump -T "$binary" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -u -V)
newest=$(printf '%s\n%s\n' "$versions" "$newest_allowed" | sort -V | tail -n 1)
if [ "$newest" != "$newest_allowed" ]; then
  echo "needs glibc symbol versions newer than $newest_allowed:" >&2
  objdump -T "$binary" | grep -E "\((GLIBC_2\.(3[5-9]|[4-9][0-9]))\)" >&2 || true
  status=1
fi
echo "NEEDED: $(echo $needed)"
echo "newest glibc symbol version: $(echo "$versions" | tail -n 1)"
exit $status
