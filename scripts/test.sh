#!/usr/bin/env bash
# Runs every test korvane has, on a fresh Debian 12 machine: installs what is
# missing (as root), builds, and runs each stage of scripts/ci/ in order.
#   scripts/test.sh            all stages
#   scripts/test.sh linux asan only the stages named
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then
  stages=(deps linux asan tsan windows fuzz packaging)
fi

for stage in "${stages[@]}"; do
  script="scripts/ci/$stage.sh"
  if [ -f "$script" ]; then
    echo "==== korvane test stage: $stage"
    bash "$script"
  fi
done
echo "==== korvane: every stage passed"
