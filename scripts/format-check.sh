#!/usr/bin/env bash
# Checks that the C++ files a change touches are formatted as .clang-format
# says: prints each file's differences and fails when there are any.
#
#   scripts/format-check.sh            files changed since the merge-base with origin/main
#   scripts/format-check.sh A..B       files changed in that range
#   scripts/format-check.sh BASE       files changed between BASE and HEAD
#
# Without a range and without origin/main (a fresh clone of one branch)
# there is nothing to compare with, and nothing is checked.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 0)); then
  range=$1
elif base=$(git merge-base HEAD origin/main 2>/dev/null); then
  range="$base..HEAD"
else
  echo "format-check: no origin/main to compare with; nothing checked"
  exit 0
fi

changed=$(git diff --name-only --diff-filter=ACMR "$range" -- '*.cpp' '*.h')
mapfile -t files < <(grep -E '^(src|tests|bench|fuzz)/' <<<"$changed" || true)
if ((${#files[@]} == 0)); then
  echo "format-check: no C++ files changed in $range"
  exit 0
fi

format=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $format ]]; then
  echo "format-check: clang-format is not installed" >&2
  exit 1
fi

failed=0
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  if ! out=$(diff -u --label "$f" --label "$f (formatted)" "$f" <("$format" --style=file "$f")); then
    printf '%s\n' "$out"
    failed=1
  fi
done
if ((failed)); then
  echo "format-check: the files above differ from .clang-format's form; run: $format -i <file>" >&2
  exit 1
fi
echo "format-check: ${#files[@]} file(s) formatted"
