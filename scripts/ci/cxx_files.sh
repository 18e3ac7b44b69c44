# SPDX-License-Identifier: MIT
# What scripts/format.sh and the lint stage share: which files are C and C++
# sources, and which clang-format formats them.

# cxx_files: every C and C++ file git knows of (tracked, or new and not
# ignored), one a line, relative to the top of the tree.
cxx_files() {
  git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.hpp' '*.c' |
    while read -r file; do [ -f "$file" ] && echo "$file"; done
}

# find_clang_format: the clang-format the layout is tuned for (14; another
# major version may lay some lines out differently).
find_clang_format() {
  local program
  for program in clang-format-14 clang-format; do
    if command -v "$program" >/dev/null && "$program" --version | grep -q 'version 14\.'; then
      echo "$program"
      return 0
    fi
  done
  echo "clang-format 14 is needed: apt-get install clang-format-14" >&2
  return 1
}
