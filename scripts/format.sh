#!/usr/bin/env bash
# Formats every tracked C/C++ file with the tree's .clang-format:
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists every file that is not
#                               formatted and fails (clang-format --dry-run -Werror)
# CLANG_FORMAT names another clang-format binary; the tree is formatted with the one
# Debian 12 ships (14), as other versions format some constructs differently.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=format
case "${1:-}" in
  --check) mode=check ;;
  "") ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

if [[ $mode == check ]]; then
  args=(--dry-run -Werror)
else
  args=(-i)
fi
if ! git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.c++' '*.h' '*.hh' '*.hpp' |
  xargs -0 -r -n 40 -P "$(nproc)" "$clang_format" --style=file "${args[@]}"; then
  if [[ $mode == check ]]; then
    echo "format: the files above are not formatted (scripts/format.sh formats them)" >&2
  else
    echo "format: clang-format failed" >&2
  fi
  exit 1
fi
