#!/usr/bin/env bash
# usage: packages_test.sh BUILD_DIR SOURCE_DIR VERSION LIBDIR
#
# Makes the Debian packages and the RPM package of the build with CPack and checks
# each: its version is the build's package version VERSION, it holds exactly its files,
# its copyright file holds LICENSE in Debian's machine-readable format, and its Depends
# names what it needs (computed from the linked libraries for korvun and
# korvun-testbed) and, for the portable korvun, nothing of gRPC or the C++ runtime;
# korvun recommends ca-certificates. The netns-run.sh that korvun-testbed ships runs a
# command with the hosts file shipped beside it. The RPM holds korvun's files under Apache-2.0.
# Runs lintian on each Debian package when it is installed and prints what it reports.
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
version=$3
libdir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

(cd "$work" && cpack -G "DEB;RPM" --config "$build_dir/CPackConfig.cmake" -B "$work" >/dev/null)

# The files of a package, without directories, one a line in sorted order.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }

check_package() {
  local name=$1 expected_files=$2 deb
  deb=$work/${name}_${version}_$(dpkg --print-architecture).deb
  echo "== $name"
  if [[ ! -f $deb ]]; then
    fail "no package $deb"
    return
  fi
  dpkg-deb --field "$deb" Package Version Depends
  files_of "$deb"
  [[ $(dpkg-deb --field "$deb" Version) == "$version" ]] || fail "$name: version is not $version"
  [[ $(files_of "$deb") == "$(sort <<<"$expected_files
usr/share/doc/$name/copyright")" ]] || fail "$name: files differ from
$expected_files"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/copyright" >"$work/copyright"
  [[ $(licence_in "$work/copyright") == "$(sed '/./,$!d' "$source_dir/LICENSE")" ]] ||
    fail "$name: the copyright file does not hold LICENSE"
  if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$deb" || true
  fi
}

# The text of the last License paragraph of a machine-readable copyright file, its
# continuation lines unindented and " ." read as an empty line.
licence_in() {
  awk '/^License:/ {text = ""; next} /^ / {text = text substr($0, 2) "\n"}
       END {printf "%s", text}' "$1" | sed 's/^\.$//'
}

depends_of() { dpkg-deb --field "$work/${1}_${version}_$(dpkg --print-architecture).deb" Depends; }

korvun_files="usr/bin/korvun
usr/share/doc/korvun/CHANGELOG.md
usr/share/doc/korvun/README.md"
for page in "$source_dir"/docs/*.md; do
  korvun_files+="
usr/share/doc/korvun/docs/${page##*/}"
done
if [[ -f $source_dir/doc/korvun.1 ]]; then
  korvun_files+="
usr/share/man/man1/korvun.1.gz"
fi
check_package korvun "$korvun_files"
depends=$(depends_of korvun)
[[ -z $depends ]] || fail "korvun depends on $depends, but its binary is static and needs no library"
[[ $(dpkg-deb --field "$work/korvun_${version}_$(dpkg --print-architecture).deb" Recommends) == \
  ca-certificates ]] || fail "korvun does not recommend ca-certificates"

echo "== korvun (RPM)"
rpm=$work/korvun-$version.$(uname -m).rpm
if [[ -f $rpm ]]; then
  rpm -qp --queryformat '%{NAME} %{VERSION} %{LICENSE}\n' "$rpm"
  [[ $(rpm -qp --queryformat '%{NAME} %{VERSION} %{LICENSE}' "$rpm") == \
    "korvun $version Apache-2.0" ]] || fail "korvun (RPM): name, version or licence wrong"
  # Regular files only: no directories, no links of rpmbuild's .build-id index.
  rpm -qp --queryformat '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" |
    awk '$1 ~ /^-/ {print substr($2, 2)}' | sort >"$work/rpm-files"
  cat "$work/rpm-files"
  [[ $(<"$work/rpm-files") == "$(sort <<<"$korvun_files
usr/share/doc/korvun/copyright")" ]] || fail "korvun (RPM): files differ from the Debian package's"
else
  fail "no package $rpm"
fi

check_package korvun-dev "usr/include/korvun/edge/error.h
usr/include/korvun/edge/korvun.h
usr/$libdir/cmake/korvun/korvunConfig.cmake
usr/$libdir/cmake/korvun/korvunConfigVersion.cmake
usr/$libdir/cmake/korvun/korvunTargets-$(tr '[:upper:]' '[:lower:]' <<<"${CMAKE_BUILD_TYPE:-relwithdebinfo}").cmake
usr/$libdir/cmake/korvun/korvunTargets.cmake
usr/$libdir/libkorvun-edge.a
usr/$libdir/pkgconfig/korvun.pc
usr/share/doc/korvun-dev/examples/CMakeLists.txt
usr/share/doc/korvun-dev/examples/print_credentials.cpp"
[[ $(depends_of korvun-dev) == "libprotobuf-dev (>= 3.21), libnghttp2-dev, libc-ares-dev, libssl-dev, zlib1g-dev, pkg-config" ]] ||
  fail "korvun-dev: unexpected Depends"

check_package korvun-testbed "usr/bin/korvun-testbed
usr/share/korvun-testbed/scripts/netns-run.sh
usr/share/korvun-testbed/testing/hosts"
# The runner the test bed names must work where the package puts it: executable, and
# finding its hosts file beside it.
dpkg-deb -x "$work/korvun-testbed_${version}_$(dpkg --print-architecture).deb" "$work/testbed-root"
runner=$work/testbed-root/usr/share/korvun-testbed/scripts/netns-run.sh
[[ -x $runner ]] || fail "korvun-testbed: netns-run.sh is not executable"
hosts_used=$("$runner" cat /etc/hosts 2>&1) ||
  fail "korvun-testbed: the shipped netns-run.sh failed: $hosts_used"
[[ $hosts_used == "$(<"$source_dir/testing/hosts")" ]] ||
  fail "korvun-testbed: the shipped netns-run.sh does not map the names through its hosts file"
depends=$(depends_of korvun-testbed)
for needed in libc6 libgrpc++1.51 libprotobuf32 libssl3; do
  [[ $depends == *"$needed "* ]] || fail "korvun-testbed does not depend on $needed"
done
exit $status
