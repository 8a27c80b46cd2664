#!/usr/bin/env bash
# Fails when a C++ source of ours differs from what .clang-format makes of it, and names each such
# file. `scripts/check-format.sh --fix` rewrites them instead. Only tracked files are read, so build
# folders, node_modules and the NuGet package never count.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# clang-format 14, the version Debian 12 carries: another version may lay the same code out differently.
formatter=${CLANG_FORMAT:-clang-format-14}
command -v "$formatter" >/dev/null || { echo "check-format: $formatter is missing (make deps installs it)" >&2; exit 1; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h')
else
  mapfile -d '' files < <(find src cli server tests bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
                            -not -path '*/node_modules/*' -print0)
fi

if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$formatter" -i
  exit 0
fi

bad=()
for file in "${files[@]}"; do
  if ! "$formatter" --dry-run --Werror "$file" >/dev/null 2>&1; then bad+=("$file"); fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} file(s) differ from .clang-format (scripts/check-format.sh --fix mends them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format has them"
