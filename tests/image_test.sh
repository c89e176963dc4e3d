#!/usr/bin/env bash
# usage: image_test.sh BUILD_DIR SOURCE_DIR
#
# The release's OCI image, as scripts/oci-image.py writes it, from the korvun of
# BUILD_DIR installed as the packages install it: `skopeo inspect` reads the archive
# as an image of linux/amd64 with the annotations the release gives it, and its index
# as one of linux/amd64 and linux/arm64; `skopeo copy --all` pushes it to a registry
# (docker-registry) started on loopback and pulls it back unchanged; the pulled
# amd64 image unpacked holds /korvun, its entrypoint, LICENSE and the bill of
# materials, and that korvun fetches the credentials korvun-testbed serves. The arm64
# image holds a stand-in binary (no arm64 build here): it is pushed and pulled, not
# run. Runs inside a private network namespace.
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
registry_pid=
stop_registry_and_clean_up() {
  if [[ -n $registry_pid ]]; then
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_registry_and_clean_up EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

export SOURCE_DATE_EPOCH=1700000000
# skopeo and curl talk to the registry on loopback directly.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
version=9.8.7~dev.1+gabcdef0 tag=9.8.7-dev.1-gabcdef0 revision=abcdef0123456789
archive=$work/korvun-$version-oci.tar
cmake --install "$build_dir" --component korvun --prefix "$work/installed" >/dev/null
echo '{"bomFormat": "CycloneDX"}' >"$work/korvun.cdx.json"
printf 'an arm64 stand-in\n' >"$work/arm64-korvun"
python3 "$source_dir/scripts/oci-image.py" --out "$archive" --version "$version" \
  --revision "$revision" --source https://korvun.cloud/ \
  --image amd64 "$work/installed/bin/korvun" "$work/korvun.cdx.json" \
  --image arm64 "$work/arm64-korvun" "$work/korvun.cdx.json"

echo "== skopeo inspect oci-archive:…:$tag"
skopeo inspect "oci-archive:$archive:$tag" | tee "$work/inspect.json"
for check in '.Architecture == "amd64" and .Os == "linux"' \
  '.Labels["org.opencontainers.image.version"] == "'"$version"'"' \
  '.Labels["org.opencontainers.image.revision"] == "'"$revision"'"' \
  '.Labels["org.opencontainers.image.licenses"] == "Apache-2.0"' \
  '.Labels["org.opencontainers.image.source"] == "https://korvun.cloud/"'; do
  jq -e "$check" "$work/inspect.json" >/dev/null || fail "skopeo inspect: not $check"
done
skopeo inspect --raw "oci-archive:$archive:$tag" >"$work/index.json"
[[ $(jq -c '[.manifests[].platform]' "$work/index.json") == \
  '[{"architecture":"amd64","os":"linux"},{"architecture":"arm64","os":"linux"}]' ]] ||
  fail "the index does not hold linux/amd64 and linux/arm64: $(<"$work/index.json")"

echo "== a registry on 127.0.0.1:5000"
cat >"$work/registry.yml" <<EOF
version: 0.1
log: {level: warn}
storage: {filesystem: {rootdirectory: $work/registry}}
http: {addr: 127.0.0.1:5000}
EOF
docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
  curl -fs http://127.0.0.1:5000/v2/ >/dev/null && break
  kill -0 "$registry_pid" 2>/dev/null || break
  sleep 0.1
done
curl -fs http://127.0.0.1:5000/v2/ >/dev/null || fail "the registry did not start: $(<"$work/registry.log")"

echo "== skopeo copy --all: push, then pull"
skopeo copy --quiet --all --dest-tls-verify=false "oci-archive:$archive:$tag" \
  "docker://127.0.0.1:5000/korvun:$tag"
skopeo copy --quiet --all --src-tls-verify=false "docker://127.0.0.1:5000/korvun:$tag" \
  "oci:$work/pulled:$tag"
pulled_index=$(jq -r '.manifests[0].digest' "$work/pulled/index.json")
[[ $pulled_index == "sha256:$(sha256sum <"$work/index.json" | cut -c1-64)" ]] ||
  fail "the pulled index $pulled_index is not the one pushed"

echo "== the pulled amd64 image, unpacked"
blob() { printf '%s/pulled/blobs/sha256/%s' "$work" "${1#sha256:}"; }
manifest=$(blob "$(jq -r '.manifests[] | select(.platform.architecture == "amd64") | .digest' \
  "$(blob "$pulled_index")")")
mkdir "$work/rootfs"
tar -xzf "$(blob "$(jq -r '.layers[0].digest' "$manifest")")" -C "$work/rootfs"
(cd "$work/rootfs" && find . | sort)
[[ $(cd "$work/rootfs" && find . -mindepth 1 | sort) == $'./LICENSE\n./korvun\n./korvun.cdx.json' ]] ||
  fail "the image holds other files than korvun, LICENSE and korvun.cdx.json"
cmp "$work/rootfs/LICENSE" "$source_dir/LICENSE" || fail "the image's LICENSE is not the project's"
[[ $(jq -c '.config.Entrypoint' "$(blob "$(jq -r '.config.digest' "$manifest")")") == '["/korvun"]' ]] ||
  fail "the entrypoint is not /korvun"

echo "== the image's korvun against korvun-testbed"
# shellcheck source=scripts/testbed-lib.sh
source "$source_dir/scripts/testbed-lib.sh"
start_testbed "$build_dir" --credential TOKEN=image-test-secret
output=$("$work/rootfs/korvun" credentials get -client_id urn:korvun:t1:workload:github_idtoken \
  -server_workload_host db.example.test -server_workload_port 5432)
echo "$output"
[[ $output == "export TOKEN=image-test-secret" ]] || fail "expected export TOKEN=image-test-secret"
echo PASS
