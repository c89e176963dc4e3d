#!/usr/bin/env bash
# usage: scripts/release.sh [--x86-64-only]
#
# Builds the korvun tool and library for x86-64 (build/, KORVUN_BUILD_DIR) and arm64
# (build-arm64/, scripts/build-arm64.sh) and makes the release files in dist/
# (KORVUN_DIST_DIR), named with the package version (cmake/Version.cmake):
#   korvun-<version>-linux-<x86_64|aarch64>.tar.gz   one folder: the binary, its manual
#                                                    page, README.md, CHANGELOG.md,
#                                                    docs/ and LICENSE
#   korvun-<version>-linux-<x86_64|aarch64>.cdx.json the bill of materials of that
#                                                    binary (scripts/sbom.py)
#   korvun_<version>_<amd64|arm64>.deb               the korvun Debian package
#   korvun-<version>.<x86_64|aarch64>.rpm            the korvun RPM package
#   korvun-dev_<version>_<amd64|arm64>.deb           the library's Debian package
#   korvun-dev-<version>-linux-<x86_64|aarch64>.cdx.json  its bill of materials
#   korvun-<version>-oci.tar                         an OCI image layout: an index of
#                                                    the linux/amd64 and linux/arm64
#                                                    images (scripts/oci-image.py)
#   RELEASE-NOTES.md                                 the version's section of CHANGELOG.md
#   SHA256SUMS                                       over all of them
#   SHA256SUMS.sig                                   its SSH signature (scripts/sign-release.sh)
# --x86-64-only leaves out the arm64 files (the image index holds linux/amd64 alone)
# and installs nothing, using the packages the x86-64 build installed
# (scripts/check-reproducible.sh compares the x86-64 files).
#
# KORVUN_PRERELEASE, read afresh on every run, chooses what is built:
#   unset           a development build, as KORVUN_PRERELEASE=dev: 0.1.0~dev.67+g1a2b3c4
#   empty           a release: 0.1.0 (build version 0.1.0-release-1a2b3c4); signed
#   a tag (rc1)     a pre-release: 0.1.0~rc1.67+g1a2b3c4
# KORVUN_SIGNING_KEY is the private SSH key that signs SHA256SUMS: a release is never
# made without it; a development build without it gets no SHA256SUMS.sig.
# KORVUN_SOURCE_URL is the image's org.opencontainers.image.source (default
# https://korvun.cloud/).
#
# Before any compiler runs, within seconds, the script stops on what would stop it
# later: a release without KORVUN_SIGNING_KEY, a version without its section in
# CHANGELOG.md ("## <version>" for a release, "## Unreleased" otherwise), and a key
# that allowed_signers does not list. Each build then compiles only what the release
# files hold (the tool, its manual page and the library; no test), with all cores.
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

# The build version's pre-release tag; unset is a development build, whatever an
# earlier run left in a build folder's cache.
prerelease=${KORVUN_PRERELEASE-dev}
if [[ -z $prerelease ]]; then
  require_signing_key "a release (KORVUN_PRERELEASE empty)"
fi
versions_line=$(cmake --log-level=warning -DKORVUN_PRERELEASE="$prerelease" \
  -P cmake/PrintVersion.cmake)
read -r version _ <<<"$versions_line"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 scripts/release-notes.py CHANGELOG.md "$version" >"$work/RELEASE-NOTES.md"
if [[ -n ${KORVUN_SIGNING_KEY:-} ]]; then
  bash scripts/sign-release.sh --check-key
fi

# cpack installs after building its preinstall target, which would otherwise build
# everything (the tests too) one compiler at a time: the builds here make what is
# packaged, in parallel.
configure_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVUN_PRERELEASE="$prerelease"
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
x86_64_build=${KORVUN_BUILD_DIR:-build}
arm64_build=${KORVUN_ARM64_BUILD_DIR:-build-arm64}
dist=${KORVUN_DIST_DIR:-dist}

if $arm64; then
  bash scripts/build-arm64.sh "${configure_args[@]}"  # installs what both builds need
fi
cmake -S . -B "$x86_64_build" "${configure_args[@]}" >/dev/null
cmake --build "$x86_64_build" -j"$(nproc)" --target korvun korvun_man_page edge

rm -rf "$dist"
mkdir -p "$dist"

# tarball INSTALLED FOLDER: the release tarball of the korvun installed in INSTALLED,
# named FOLDER.tar.gz, with fixed owners, times and member order, and modes that
# follow only the executable bit (not the umask of the checkout or of the build).
tarball() {
  local installed=$1 folder=$2
  mkdir "$work/$folder"
  cp -r "$installed/bin/korvun" doc/korvun.1 README.md CHANGELOG.md docs LICENSE "$work/$folder/"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
    --mtime="@$SOURCE_DATE_EPOCH" --format=gnu -C "$work" -cf - "$folder" |
    gzip -9 -n >"$dist/$folder.tar.gz"
}

# package BUILD_DIR ARCH: the packages, the tarball and the bills of materials of the
# korvun built in BUILD_DIR for ARCH (the kernel's and RPM's name of the
# architecture); adds its image to `images`.
images=()
package() {
  local build_dir=$1 arch=$2 out=$work/$2 built folder deb_arch depends
  cpack -G "DEB;RPM" -D CPACK_COMPONENTS_ALL="korvun;korvun-dev" \
    --config "$build_dir/CPackConfig.cmake" -B "$out" >/dev/null
  built=$(dpkg-deb --field "$out"/korvun_*.deb Version)
  if [[ $built != "$version" ]]; then
    echo "release.sh: $build_dir built version $built, not $version" >&2
    exit 1
  fi
  deb_arch=$(dpkg-deb --field "$out/korvun_${version}_"*.deb Architecture)
  mv "$out"/korvun*.deb "$out"/korvun*.rpm "$dist/"
  folder=korvun-$version-linux-$arch
  cmake --install "$build_dir" --component korvun --prefix "$out/installed" >/dev/null
  tarball "$out/installed" "$folder"
  python3 scripts/sbom.py --map "$build_dir/korvun.map" --build-dir "$build_dir" \
    --binary "$out/installed/bin/korvun" --version "$version" --architecture "$deb_arch" \
    >"$dist/$folder.cdx.json"
  # korvun-dev's bill of materials: its archive as packaged, and the development
  # packages of its Depends (pkg-config aside, which nothing links).
  dpkg-deb -x "$dist/korvun-dev_${version}_$deb_arch.deb" "$out/dev"
  depends=$(dpkg-deb --field "$dist/korvun-dev_${version}_$deb_arch.deb" Depends |
    tr ',' '\n' | awk -v arch="$deb_arch" '$1 ~ /-dev$/ {print $1 ":" arch}')
  # shellcheck disable=SC2086 # one package a word
  python3 scripts/sbom.py --archive "$out"/dev/usr/lib/*/libkorvun-edge.a --depends $depends \
    --version "$version" --architecture "$deb_arch" >"$dist/korvun-dev-$version-linux-$arch.cdx.json"
  images+=(--image "$deb_arch" "$out/installed/bin/korvun" "$dist/$folder.cdx.json")
}

package "$x86_64_build" x86_64
if $arm64; then
  package "$arm64_build" aarch64
fi
python3 scripts/oci-image.py --out "$dist/korvun-$version-oci.tar" --version "$version" \
  --revision "$(git rev-parse HEAD)" --source "${KORVUN_SOURCE_URL:-https://korvun.cloud/}" \
  "${images[@]}"
cp "$work/RELEASE-NOTES.md" "$dist/"
(cd "$dist" && sha256sum -- korvun* RELEASE-NOTES.md >SHA256SUMS)

if [[ -n ${KORVUN_SIGNING_KEY:-} ]]; then
  bash scripts/sign-release.sh "$dist"
else
  echo "release.sh: development build $version: SHA256SUMS left unsigned" >&2
fi
echo "release.sh: korvun $version in $dist/:"
ls -l "$dist"
