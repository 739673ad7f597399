#!/usr/bin/env bash
# The style checks, quick enough to run before anything is built: every C++ file of the tree
# exactly as clang-format writes it (.clang-format; `clang-format -i FILE` mends one).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t cpp < <(find . \( -path './build*' -o -name node_modules -o -name .git \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
clang-format --dry-run --Werror "${cpp[@]}"
echo "lint: ${#cpp[@]} C++ files formatted"
