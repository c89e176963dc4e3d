#!/usr/bin/env bash
# usage: scripts/release.sh
#
# Builds the korvun tool for x86-64 (build/, KORVUN_BUILD_DIR) and arm64 (build-arm64/,
# scripts/build-arm64.sh) and makes the release files in dist/, named with the package
# version (cmake/Version.cmake):
#   korvun-<version>-linux-<x86_64|aarch64>.tar.gz   one folder: the binary, its manual
#                                                    page, README.md, docs/ and LICENSE
#   korvun_<version>_<amd64|arm64>.deb               the korvun Debian package
#   korvun-<version>.<x86_64|aarch64>.rpm            the korvun RPM package
#   SHA256SUMS                                       over all of them
# KORVUN_PRERELEASE, when set (a release: set and empty), is the pre-release tag of both
# builds. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

configure_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ -n ${KORVUN_PRERELEASE+set} ]]; then
  configure_args+=(-DKORVUN_PRERELEASE="$KORVUN_PRERELEASE")
fi
x86_64_build=${KORVUN_BUILD_DIR:-build}
arm64_build=${KORVUN_ARM64_BUILD_DIR:-build-arm64}

bash scripts/build-arm64.sh "${configure_args[@]}"
cmake -S . -B "$x86_64_build" "${configure_args[@]}" >/dev/null
cmake --build "$x86_64_build" -j"$(nproc)" --target korvun korvun_man_page

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf dist
mkdir dist
# Files in the archives get the time of the commit, so that the same commit gives the
# same tarball.
commit_time=$(git log -1 --format=%ct 2>/dev/null || echo 0)

# package BUILD_DIR ARCH: the packages and the tarball of the korvun built in BUILD_DIR
# for ARCH (the kernel's and RPM's name of the architecture); adds their version to
# `versions`.
versions=()
package() {
  local build_dir=$1 arch=$2 out=$work/$2 version folder
  cpack -G "DEB;RPM" -D CPACK_COMPONENTS_ALL=korvun --config "$build_dir/CPackConfig.cmake" \
    -B "$out" >/dev/null
  version=$(dpkg-deb --field "$out"/korvun_*.deb Version)
  versions+=("$version")
  mv "$out"/korvun*.deb "$out"/korvun*.rpm dist/
  folder=korvun-$version-linux-$arch
  cmake --install "$build_dir" --component korvun --prefix "$out/installed" >/dev/null
  mkdir "$work/$folder"
  cp -r "$out/installed/bin/korvun" doc/korvun.1 README.md docs LICENSE "$work/$folder/"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$commit_time" \
    -C "$work" -cf - "$folder" | gzip -9 -n >"dist/$folder.tar.gz"
}

package "$x86_64_build" x86_64
package "$arm64_build" aarch64
if [[ ${versions[0]} != "${versions[1]}" ]]; then
  echo "release.sh: the builds disagree on the version: ${versions[*]}" >&2
  exit 1
fi
(cd dist && sha256sum -- korvun* >SHA256SUMS)
echo "release.sh: korvun ${versions[0]} in dist/:"
ls -l dist
