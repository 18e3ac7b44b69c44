#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test korvane has, on a fresh Debian 12 machine: installs what is
# missing (as root), builds, and runs each stage of scripts/ci/ in order.
#   scripts/test.sh            all stages
#   scripts/test.sh linux asan only the stages named
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

all=(deps lint linux asan tsan windows fuzz packaging)
usage() {
  echo "usage: scripts/test.sh [STAGE...]   stages: ${all[*]}" >&2
  exit 2
}

stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then
  stages=("${all[@]}")
fi
for stage in "${stages[@]}"; do
  case "$stage" in
    -h|--help) usage ;;
  esac
  if [ ! -f "scripts/ci/$stage.sh" ] || [ "$stage" = lib ]; then
    echo "scripts/test.sh: no stage named '$stage'" >&2
    usage
  fi
done

for stage in "${stages[@]}"; do
  echo "==== korvane test stage: $stage"
  start=$SECONDS
  bash "scripts/ci/$stage.sh"
  echo "==== korvane test stage $stage passed in $((SECONDS - start)) s"
done
echo "==== korvane: every stage passed (${stages[*]})"
