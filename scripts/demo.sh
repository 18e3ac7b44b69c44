#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The korvane demonstration, with nothing plugged in: builds the korvane tool
# and the module simulator (the demo preset: no tests, no gateway), starts a
# bus of simulated modules (addresses 1, 2 and 7) on a pseudo-terminal, then
# scans it, reads analog and digital inputs, sets an analog and a digital
# output, checks them in the simulator's own state, and prints the table.
#
#   scripts/demo.sh                      install what is missing (as root), build, run
#   scripts/demo.sh --no-build BUILD_DIR run against the binaries in BUILD_DIR
#
# Exits 0 when every step gave what the simulated modules hold, 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: scripts/demo.sh [--no-build BUILD_DIR]" >&2
  exit 64
}

build_dir=""
case "${1:-}" in
  "") ;;
  --no-build) [ $# -eq 2 ] || usage; build_dir=$(cd "$2" && pwd) ;;
  -h|--help) sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) usage ;;
esac

if [ -z "$build_dir" ]; then
  # shellcheck source=scripts/ci/lib.sh
  source "$root/scripts/ci/lib.sh"
  # Only what it runs: the tool (without the gateway) and the simulator, no
  # tests, so neither GoogleTest nor pytest is needed.
  need_packages "${demo_packages[@]}"
  cd "$root"
  cmake --preset demo >/dev/null
  cmake --build --preset demo -j "$(jobs)"
  build_dir="$root/build/demo"
fi

# The binaries, wherever this build put them.
find_binary() {
  local name=$1 candidate
  shift
  for candidate in "$@"; do
    [ -x "$build_dir/$candidate" ] && { echo "$build_dir/$candidate"; return 0; }
  done
  candidate=$(find "$build_dir" -name "$name" -type f -perm -u+x -print -quit 2>/dev/null)
  [ -n "$candidate" ] || { echo "demo: no $name in $build_dir (build it first)" >&2; exit 1; }
  echo "$candidate"
}
korvane=$(find_binary korvane bin/korvane tools/korvane/korvane)
sim=$(find_binary korvane-sim bin/korvane-sim tools/sim/korvane-sim)

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator prints its device on its first line and rewrites the state
# file after every output a module is told to set.
state="$work/state.json"
"$sim" --module 1 --module 2 --module 7 --state-file "$state" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
device=""
for _ in $(seq 100); do
  device=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$device" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$device" ]; then
  echo "demo: the simulator did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi

# The tool reaches the bus as serial port 1, the way the library names ports.
export KORVANE_COM1="$device"

rows=()
failures=0

# row WHAT COMMAND RESULT EXPECTED: one line of the table, checked.
row() {
  local verdict="ok"
  if [ "$3" != "$4" ]; then
    verdict="FAILED (expected $4)"
    failures=$((failures + 1))
  fi
  rows+=("$1"$'\t'"$2"$'\t'"$3"$'\t'"$verdict")
}

# print_table ROW...: tab-separated rows as aligned columns.
print_table() {
  local widths=() line cell i
  local -a cells
  for line in "$@"; do
    IFS=$'\t' read -r -a cells <<<"$line"
    for i in "${!cells[@]}"; do
      cell=${cells[$i]}
      [ "${#cell}" -gt "${widths[$i]:-0}" ] && widths[$i]=${#cell}
    done
  done
  for line in "$@"; do
    IFS=$'\t' read -r -a cells <<<"$line"
    for i in "${!cells[@]}"; do
      if [ "$i" -lt $((${#cells[@]} - 1)) ]; then
        printf '%-*s  ' "${widths[$i]}" "${cells[$i]}"
      else
        printf '%s\n' "${cells[$i]}"
      fi
    done
  done
}

# run ARGS...: runs korvane on port 1; sets $out, $err and $status.
run() {
  status=0
  out=$("$korvane" "$@" --port 1 2>"$work/err") || status=$?
  err=$(cat "$work/err")
}

# reading ARGS...: the value after the last ": " of each line korvane prints.
reading() {
  run "$@"
  if [ "$status" -ne 0 ]; then
    echo "exit $status: $err"
  else
    sed 's/.*: //' <<<"$out" | paste -sd' '
  fi
}

# sim_output MODULE KIND CHANNEL: an output as the simulator holds it.
sim_output() {
  python3 - "$state" "$1" "$2" "$3" <<'EOF'
import json, sys
path, address, kind, channel = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
with open(path) as f:
    state = json.load(f)
module = next(m for m in state["modules"] if m["address"] == address)
print(int(module[kind][channel]))
EOF
}

run scan --from 0 --to 15 --timeout 50 --json
found=$(python3 -c 'import json, sys; print(" ".join(map(str, json.load(sys.stdin)["found"])))' <<<"$out" 2>/dev/null ||
        echo "exit $status: $err")
row "find the modules (addresses 0-15)" "korvane scan --from 0 --to 15" "$found" "1 2 7"

row "analog input 3 of module 1" "korvane ain --address 1 --channel 3" \
  "$(reading ain --address 1 --channel 3)" "1536"
row "analog inputs 0-7 of module 2" "korvane ain8 --address 2" \
  "$(reading ain8 --address 2)" "0 512 1024 1536 2048 2560 3072 3584"
row "digital input 1 of module 7" "korvane din --address 7 --channel 1" \
  "$(reading din --address 7 --channel 1)" "1"
row "extended input 0 of module 7" "korvane dinx --address 7 --channel 0" \
  "$(reading dinx --address 7 --channel 0)" "1"
row "16-bit input word of module 1" "korvane din16 --address 1" \
  "$(reading din16 --address 1)" "4660 (binary 0001 0010 0011 0100)"

run aout --address 2 --channel 0 --value 47
row "set analog output 0 of module 2" "korvane aout --address 2 --channel 0 --value 47" \
  "exit $status, simulator holds $(sim_output 2 analog_outputs 0)" "exit 0, simulator holds 47"
run dout --address 1 --channel 18 --state 1
row "set digital output 18 of module 1" "korvane dout --address 1 --channel 18 --state 1" \
  "exit $status, simulator holds $(sim_output 1 digital_outputs 18)" "exit 0, simulator holds 1"

run din --address 5 --channel 0 --timeout 200
row "a module that is not there" "korvane din --address 5 --channel 0 --timeout 200" \
  "exit $status: ${err#korvane: }" "exit 4: module 5 on $device did not answer within 200 ms"

echo
echo "korvane demo: simulated modules 1, 2 and 7 on $device (KORVANE_COM1, so --port 1)"
echo
print_table "WHAT"$'\t'"COMMAND (with --port 1)"$'\t'"RESULT"$'\t'"CHECK" "${rows[@]}"
echo

if [ "$failures" -ne 0 ]; then
  echo "korvane demo: $failures step(s) did not give what the modules hold" >&2
  exit 1
fi
echo "korvane demo: every step gave what the simulated modules hold"
