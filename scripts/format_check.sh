#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of
# it with the repository's .clang-format; names each such file.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if ! clang-format --dry-run -Werror "${files[@]}" 2>/dev/null; then
  echo "These files differ from .clang-format (fix with clang-format -i):" >&2
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "  $f" >&2
  done
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
