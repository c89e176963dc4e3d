#!/usr/bin/env bash
# usage: scripts/check-format.sh
#
# Checks that every C++ file of the checkout (*.cpp and *.h known to git, and new ones
# it does not ignore) is formatted as .clang-format asks, with Debian 12's clang-format
# 14 (scripts/setup.sh installs it; other versions format some constructs differently).
# Fails listing the files clang-format would change, with the first changes. To reformat:
#
#   git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i
#
# One clang-format process reads every file, so the check takes a second or two.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format.sh: clang-format is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
version=$(clang-format --version)
if [[ "$version" != *" version 14."* ]]; then
  echo "check-format.sh: note: the format is checked with clang-format 14; this is: $version" >&2
fi

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' file; do
    [[ -f "$file" ]] && files+=("$file")  # a file deleted but not yet committed is skipped
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' | sort -zu)
else
  # Outside a git checkout: every C++ file but those of the build folders.
  while IFS= read -r -d '' file; do
    files+=("${file#./}")
  done < <(find . \( -name 'build*' -o -name dist -o -name node_modules -o -name .git \) \
    -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
fi

if ((${#files[@]} == 0)); then
  echo "check-format.sh: no C++ file found" >&2
  exit 1
fi

# --dry-run reports each place it would change as
# "<file>:<line>:<column>: error: code should be clang-formatted [-Wclang-format-violations]".
status=0
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) || status=$?
if ((status == 0)); then
  echo "check-format.sh: ${#files[@]} files formatted as .clang-format asks"
  exit 0
fi
unformatted=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
  <<<"$report" | sort -u)
if [[ -z "$unformatted" ]]; then
  echo "check-format.sh: clang-format failed:" >&2
  echo "$report" >&2
  exit 1
fi

echo "check-format.sh: clang-format would change $(wc -l <<<"$unformatted") of" \
  "${#files[@]} files:" >&2
while IFS= read -r file; do
  lines=$(clang-format "$file" | diff "$file" - | grep -c '^<' || true)
  echo "  $file ($lines line$( ((lines == 1)) || echo s) to change)" >&2
done <<<"$unformatted"
# The changes themselves, the first 200 lines of them.
echo >&2
while IFS= read -r file; do
  clang-format "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - || true
done <<<"$unformatted" | awk 'NR <= 200 { print } NR == 201 { print "[…]" }' >&2
echo >&2
echo "check-format.sh: to reformat: clang-format -i FILE…, or for every file:" \
  "git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i" >&2
exit 1
