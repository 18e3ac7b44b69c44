#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The lint stage: the layout of every C and C++ file (clang-format, against
# .clang-format), clang-tidy over the core, the tool and the simulator (the
# checks of .clang-tidy, zero findings), and flake8 over the Python (.flake8).
# clang-tidy reads build/default/compile_commands.json: the default build's,
# when the linux stage made it (brought up to date if a CMakeLists.txt
# changed); otherwise the default preset is configured here (configuring is
# enough: nothing needs building).
#   scripts/ci/lint.sh                  all three
#   scripts/ci/lint.sh format|tidy|python   one of them
set -euo pipefail
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"
source scripts/ci/cxx_files.sh

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(format tidy python)
failed=()

lint_format() {
  need_packages clang-format-14 git
  local clang_format bad=()
  clang_format=$(find_clang_format)
  mapfile -t files < <(cxx_files)
  # One process per batch of files; a file with a difference lists its lines.
  if ! printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(jobs)" "$clang_format" --dry-run -Werror --style=file \
      2>"$scratch/format.log"; then
    mapfile -t bad < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
      "$scratch/format.log" | sort -u)
    head -n 60 "$scratch/format.log"
    echo "lint: ${#bad[@]} of ${#files[@]} C/C++ files are not laid out as .clang-format says:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    echo "lint: fix with: scripts/format.sh   (or only these: scripts/format.sh ${bad[*]:0:5}${bad[5]:+ ...})" >&2
    return 1
  fi
  echo "lint: format: ${#files[@]} C/C++ files laid out as .clang-format says"
}

lint_tidy() {
  need_packages clang-tidy-14 cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev "${tool_packages[@]}"
  local build=build/default
  if [ -f "$build/compile_commands.json" ] && [ -f "$build/build.ninja" ]; then
    # Brings the compile commands up to date when a CMakeLists.txt changed
    # since they were written (a no-op otherwise).
    cmake --build "$build" --target build.ninja >/dev/null
  else
    echo "lint: configuring the default preset for its compile_commands.json"
    cmake --preset default >/dev/null
  fi
  # The compile commands are GCC's: -Wno-unknown-warning-option keeps
  # clang from failing on GCC-only warning flags.
  if ! run-clang-tidy-14 -p "$build" -j "$(jobs)" -quiet -extra-arg=-Wno-unknown-warning-option \
      -header-filter="^$here/(src|tools|include)/" "^$here/(src|tools)/" >"$scratch/tidy.log" 2>&1; then
    sed 's/\x1b\[[0-9;]*m//g' "$scratch/tidy.log" |
      grep -v -E '^(clang-tidy-14 |[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter|Running clang-tidy)' |
      head -n 200
    echo "lint: clang-tidy found the above in the core, the tool or the simulator (checks: .clang-tidy)." >&2
    echo "lint: fix each in code; see one file with: clang-tidy-14 -p $build -extra-arg=-Wno-unknown-warning-option FILE" >&2
    echo "lint: then rerun: scripts/ci/lint.sh tidy" >&2
    return 1
  fi
  echo "lint: tidy: no findings in the $(grep -c -E "\"file\": \"$here/(src|tools)/" "$build/compile_commands.json") files of src/ and tools/ the default build compiles"
}

lint_python() {
  need_packages python3-flake8 git
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.py')
  if ! /usr/bin/python3 -m flake8 "${files[@]}"; then
    echo "lint: flake8 found the above (settings: .flake8); fix them in the code, then rerun: scripts/ci/lint.sh python" >&2
    return 1
  fi
  echo "lint: python: flake8 finds nothing in ${#files[@]} files"
}

scratch=$(mktemp -d /tmp/korvane-lint.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
for part in "${parts[@]}"; do
  case "$part" in
    format|tidy|python) ;;
    *) echo "usage: scripts/ci/lint.sh [format|tidy|python]..." >&2; exit 2 ;;
  esac
  start=$SECONDS
  "lint_$part" || failed+=("$part")
  echo "lint: $part took $((SECONDS - start)) s"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "lint stage failed: ${failed[*]}" >&2
  exit 1
fi
echo "lint stage: format, tidy and python clean"
