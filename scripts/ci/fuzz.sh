#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (preset fuzz: clang 14, ASan, UBSan) and runs
# each from its seed corpus in fuzz/corpus/<target>/ for a bounded time, with
# the dictionary fuzz/<name>.dict where there is one.
#   FUZZ_SECONDS   seconds per target (default 30)
#   FUZZ_TARGETS   which targets (default: every fuzz_* program the build made,
#                  one per name in fuzz/targets.cmake)
#   FUZZ_KEEP=1    keep the grown corpora in build/fuzz/corpus/ between runs
#                  (default: a fresh one under build/fuzz/run/ each time)
#   FUZZ_PARALLEL=1  run the targets at the same time
# A target that finds a crash fails the stage; its input is left in
# build/fuzz/run/<target>/ (the log says which file).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_packages cmake ninja-build pkg-config clang-14 libclang-rt-14-dev llvm-14 "${tool_packages[@]}"
cd "$(dirname "$0")/../.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-30}
cmake --preset fuzz
cmake --build --preset fuzz -j "$(jobs)"

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<< "$FUZZ_TARGETS"
else
  targets=()
  for program in build/fuzz/fuzz/fuzz_*; do [ -x "$program" ] && targets+=("$(basename "$program")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: the build made no fuzz_* program" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || true)}

run="$root/build/fuzz/run"
rm -rf "$run"
mkdir -p "$run"

# fuzz_one TARGET: runs it; its log is $run/TARGET/log.
fuzz_one() {
  local target=$1 dir="$run/$1" corpus
  if [ "${FUZZ_KEEP:-0}" = 1 ]; then corpus="$root/build/fuzz/corpus/$target"; else corpus="$dir/corpus"; fi
  local dict=() name=${1#fuzz_}
  mkdir -p "$dir" "$corpus"
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  # New inputs go to the first corpus folder; the seeds in the tree stay as they are.
  (cd "$dir" && "$root/build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      "${dict[@]}" -artifact_prefix="$dir/" "$corpus" "$root/fuzz/corpus/$target" >log 2>&1)
}

# report TARGET STATUS: one line per target; the log's tail when it failed.
report() {
  local target=$1 status=$2 log="$run/$1/log" execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${execs:-?} executions in ${seconds} s, no failure"
  else
    echo "fuzz $target: FAILED (status $status) after ${execs:-?} executions; the input is in $run/$target/"
    tail -n 60 "$log"
  fi
}

failed=0
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  declare -A pids
  for t in "${targets[@]}"; do fuzz_one "$t" & pids[$t]=$!; done
  for t in "${targets[@]}"; do
    status=0; wait "${pids[$t]}" || status=$?
    report "$t" "$status"; [ "$status" -eq 0 ] || failed=1
  done
else
  for t in "${targets[@]}"; do
    status=0; fuzz_one "$t" || status=$?
    report "$t" "$status"; [ "$status" -eq 0 ] || failed=1
  done
fi
exit "$failed"
