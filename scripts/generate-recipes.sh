#!/usr/bin/env bash
# usage: scripts/generate-recipes.sh [--check]
#
# Copies templates/korvun-names.sh into the CI recipes that hold it, the GitLab
# template and the Terraform wrapper, so that each recipe stays one file a user can
# take alone while the names check exists once. In each recipe the copy replaces the
# lines between "# korvun-names.sh, copied by scripts/generate-recipes.sh: edit it
# there" and "# end of korvun-names.sh", indented as the first of them. With --check
# nothing is written: the script fails naming each recipe whose copy differs.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

recipes=(templates/korvun.gitlab-ci.yml templates/terraform/korvun-terraform.sh)
shared=templates/korvun-names.sh

# The recipe $1 with its copy replaced by the shared file (its shellcheck directive
# left out), on standard output.
generate() {
  awk -v shared="$shared" '
    /# korvun-names\.sh, copied by scripts\/generate-recipes\.sh: edit it there$/ {
      print
      indent = $0
      sub(/[^ ].*/, "", indent)
      while ((getline line < shared) > 0) {
        if (line ~ /^# shellcheck shell=/) continue
        print (line == "" ? "" : indent line)
      }
      close(shared)
      copying = 1
      next
    }
    /# end of korvun-names\.sh$/ { copying = 0; found = 1 }
    !copying { print }
    END { if (!found || copying) exit 1 }
  ' "$1"
}

status=0
for recipe in "${recipes[@]}"; do
  generated=$(generate "$recipe") || { echo "$recipe: no marked copy of $shared" >&2; exit 1; }
  if [[ $generated == "$(<"$recipe")" ]]; then
    continue
  fi
  if $check; then
    echo "$recipe: its copy of $shared is not current; run $0" >&2
    status=1
  else
    printf '%s\n' "$generated" >"$recipe"
  fi
done
exit $status
