#!/usr/bin/env bash
# usage: scripts/generate-recipes.sh [--check]
#
# Copies the code the CI recipes share (templates/korvun-names.sh: the names rule;
# korvun-exports.awk: the reader of korvun's output; korvun-attempts.sh: retrying and
# the step's bound; korvun-release.sh: installing a release) into the recipes that hold
# it, the GitLab template and the Terraform wrapper, so that each recipe stays one file
# a user can take alone while what they share exists once (the GitHub Action, a repository
# anyway, reads the files where they lie). In each recipe a copy of SHARED replaces
# the lines between "# SHARED, copied by scripts/generate-recipes.sh: edit it there"
# and "# end of SHARED", indented as the first of them. With --check nothing is
# written: the script fails naming each recipe whose copy differs.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

recipes=(templates/korvun.gitlab-ci.yml templates/terraform/korvun-terraform.sh)

# The recipe $1 with each copy replaced by its shared file in templates/ (but for the
# file's directive line for shellcheck), on standard output.
generate() {
  awk '
    match($0, /# korvun-[a-z]+\.(sh|awk), copied by scripts\/generate-recipes\.sh: edit it there$/) {
      print
      indent = substr($0, 1, RSTART - 1)
      name = substr($0, RSTART + 2)
      sub(/,.*/, "", name)
      shared = "templates/" name
      while ((getline line < shared) > 0) {
        if (line ~ /^# shellcheck shell=/) continue
        print (line == "" ? "" : indent line)
      }
      close(shared)
      copying = name
      found++
      next
    }
    copying != "" && $0 ~ ("# end of " copying) { copying = "" }
    copying == "" { print }
    END { if (!found || copying != "") exit 1 }
  ' "$1"
}

status=0
for recipe in "${recipes[@]}"; do
  generated=$(generate "$recipe") || { echo "$recipe: no whole marked copy of a shared file" >&2; exit 1; }
  if [[ $generated == "$(<"$recipe")" ]]; then
    continue
  fi
  if $check; then
    echo "$recipe: its copies of templates/korvun-* are not current; run $0" >&2
    status=1
  else
    printf '%s\n' "$generated" >"$recipe"
  fi
done
exit $status
