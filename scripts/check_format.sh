#!/usr/bin/env bash
# Checks that the lines changed since a base commit are formatted as .clang-format says; lines nobody
# touched keep the form they have. The base is FORMAT_BASE when set (before handing in a branch:
# FORMAT_BASE=main scripts/check_format.sh), else the commit before HEAD: in CI the last commit, or the
# whole branch that a merge brought in. Changes not yet committed are checked too.
set -euo pipefail
cd "$(dirname "$0")/.."
base="${FORMAT_BASE:-HEAD~1}"
if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "check_format: no commit $base to compare with; nothing checked."
  exit 0
fi
if ! command -v clang-format >/dev/null; then
  echo "check_format: clang-format is missing (scripts/setup.sh installs it)." >&2
  exit 2
fi
# Read from what it prints: some versions end with 0 whether or not they found a difference.
status=0
out="$(git clang-format --diff "$base")" || status=$?
if grep -q '^diff --git' <<<"$out"; then
  printf '%s\n' "$out"
  echo "check_format: the changed lines above are not formatted; 'git clang-format $base' formats them." >&2
  exit 1
fi
if [ "$status" -gt 1 ]; then
  printf '%s\n' "$out" >&2
  exit "$status"
fi
echo "check_format: the lines changed since $base are formatted."
