#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formats every C and C++ file of the tree in place with .clang-format (the
# layout the lint stage checks). Run from anywhere; prints the files it changed.
#   scripts/format.sh            every file git knows
#   scripts/format.sh FILE...    only those
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ci/cxx_files.sh
clang_format=$(find_clang_format) || exit 1
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(cxx_files)
fi
for file in "${files[@]}"; do
  before=$(sha1sum "$file")
  "$clang_format" -i --style=file "$file"
  [ "$before" = "$(sha1sum "$file")" ] || echo "formatted $file"
done
