#!/usr/bin/env bash
# usage: scripts/release.sh [--x86-64-only]
#
# Builds the korvun tool for x86-64 (build/, KORVUN_BUILD_DIR) and arm64 (build-arm64/,
# scripts/build-arm64.sh) and makes the release files in dist/ (KORVUN_DIST_DIR), named
# with the package version (cmake/Version.cmake):
#   korvun-<version>-linux-<x86_64|aarch64>.tar.gz   one folder: the binary, its manual
#                                                    page, README.md, docs/ and LICENSE
#   korvun-<version>-linux-<x86_64|aarch64>.cdx.json the bill of materials of that
#                                                    binary (scripts/sbom.py)
#   korvun_<version>_<amd64|arm64>.deb               the korvun Debian package
#   korvun-<version>.<x86_64|aarch64>.rpm            the korvun RPM package
#   RELEASE-NOTES.md                                 the version's section of CHANGELOG.md
#   SHA256SUMS                                       over all of them
#   SHA256SUMS.sig                                   its SSH signature (scripts/sign-release.sh)
# --x86-64-only leaves out the arm64 files and installs nothing, using the packages the
# x86-64 build installed (scripts/check-reproducible.sh compares the x86-64 files).
#
# KORVUN_PRERELEASE, when set (a release: set and empty), is the pre-release tag of the
# builds. KORVUN_SIGNING_KEY is the private SSH key that signs SHA256SUMS: a release is
# never made without it; a development build without it gets no SHA256SUMS.sig.
#
# The same commit gives the same bytes whatever the folder, time, time zone, locale,
# umask and user of the build: the build's own flags (cmake/Reproducible.cmake), the
# commit's time as SOURCE_DATE_EPOCH for the compiler, CPack, rpmbuild and every
# archive, and fixed owners, modes and member order here. Without --x86-64-only, installs
# what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

arm64=true
case "${1:-}" in
  "") ;;
  --x86-64-only) arm64=false ;;
  *) echo "usage: $0 [--x86-64-only]" >&2; exit 2 ;;
esac

umask 022
export LC_ALL=C TZ=UTC
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

# require_signing_key WHY: fails unless KORVUN_SIGNING_KEY names a readable key.
require_signing_key() {
  if [[ ! -r ${KORVUN_SIGNING_KEY:-} ]]; then
    echo "release.sh: $1 is signed: set KORVUN_SIGNING_KEY to the private key's path" \
      "(docs/releases.md: the release key)" >&2
    exit 1
  fi
}

configure_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ -n ${KORVUN_PRERELEASE+set} ]]; then
  configure_args+=(-DKORVUN_PRERELEASE="$KORVUN_PRERELEASE")
  [[ -n $KORVUN_PRERELEASE ]] || require_signing_key "a release (KORVUN_PRERELEASE empty)"
fi
x86_64_build=${KORVUN_BUILD_DIR:-build}
arm64_build=${KORVUN_ARM64_BUILD_DIR:-build-arm64}
dist=${KORVUN_DIST_DIR:-dist}

if $arm64; then
  bash scripts/build-arm64.sh "${configure_args[@]}"  # installs what both builds need
fi
cmake -S . -B "$x86_64_build" "${configure_args[@]}" >/dev/null
cmake --build "$x86_64_build" -j"$(nproc)" --target korvun korvun_man_page

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$dist"
mkdir -p "$dist"

# tarball INSTALLED FOLDER: the release tarball of the korvun installed in INSTALLED,
# named FOLDER.tar.gz, with fixed owners, times and member order, and modes that
# follow only the executable bit (not the umask of the checkout or of the build).
tarball() {
  local installed=$1 folder=$2
  mkdir "$work/$folder"
  cp -r "$installed/bin/korvun" doc/korvun.1 README.md docs LICENSE "$work/$folder/"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
    --mtime="@$SOURCE_DATE_EPOCH" --format=gnu -C "$work" -cf - "$folder" |
    gzip -9 -n >"$dist/$folder.tar.gz"
}

# package BUILD_DIR ARCH: the packages, the tarball and the bill of materials of the
# korvun built in BUILD_DIR for ARCH (the kernel's and RPM's name of the
# architecture); adds their version to `versions`.
versions=()
package() {
  local build_dir=$1 arch=$2 out=$work/$2 version folder
  cpack -G "DEB;RPM" -D CPACK_COMPONENTS_ALL=korvun \
    --config "$build_dir/CPackConfig.cmake" -B "$out" >/dev/null
  version=$(dpkg-deb --field "$out"/korvun_*.deb Version)
  versions+=("$version")
  mv "$out"/korvun*.deb "$out"/korvun*.rpm "$dist/"
  folder=korvun-$version-linux-$arch
  cmake --install "$build_dir" --component korvun --prefix "$out/installed" >/dev/null
  tarball "$out/installed" "$folder"
  python3 scripts/sbom.py --map "$build_dir/korvun.map" --build-dir "$build_dir" \
    --binary "$out/installed/bin/korvun" --version "$version" \
    --architecture "$(dpkg-deb --field "$dist/korvun_${version}_"*.deb Architecture)" \
    >"$dist/$folder.cdx.json"
}

package "$x86_64_build" x86_64
if $arm64; then
  package "$arm64_build" aarch64
fi
if [[ $(printf '%s\n' "${versions[@]}" | sort -u | wc -l) != 1 ]]; then
  echo "release.sh: the builds disagree on the version: ${versions[*]}" >&2
  exit 1
fi
version=${versions[0]}
python3 scripts/release-notes.py CHANGELOG.md "$version" >"$dist/RELEASE-NOTES.md"
(cd "$dist" && sha256sum -- korvun* RELEASE-NOTES.md >SHA256SUMS)

# A package version without "~" is a release (cmake/Version.cmake).
if [[ $version != *"~"* ]]; then
  require_signing_key "release $version"
fi
if [[ -n ${KORVUN_SIGNING_KEY:-} ]]; then
  bash scripts/sign-release.sh "$dist"
else
  echo "release.sh: development build $version: SHA256SUMS left unsigned" >&2
fi
echo "release.sh: korvun $version in $dist/:"
ls -l "$dist"
