#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows stage: cross-builds korvane.dll for i686 and x86-64 with
# mingw-w64, checks both export and import tables, and runs the Windows test
# programs under Wine in a throwaway prefix whose COM3 and COM12 are
# pseudo-terminals answered by a scripted module (tests/windows/module_peer.py):
# the core's unit tests, the C host on the DLL, the import library, the wait,
# the korvane tool.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"

need_i386
need_packages "${demo_packages[@]}" pkg-config \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 \
  wine wine64 wine32:i386

arches=(i686 x86_64)
for arch in "${arches[@]}"; do
  cmake --preset "mingw-$arch" >/dev/null
  cmake --build --preset "mingw-$arch" -j "$(jobs)"
done

failures=0
run() {  # run WHAT COMMAND...: runs a check, counts it failed on a non-zero exit
  local what=$1
  shift
  echo "---- $what"
  if ! "$@"; then
    echo "---- FAILED: $what"
    failures=$((failures + 1))
  fi
}

# exe_imports_system_only OBJDUMP EXE: the tool runs from the zip as it is,
# next to nothing but Windows itself.
exe_imports_system_only() {
  local imports
  imports=$("$1" -p "$2" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  echo "$2 imports: $imports"
  [ "$imports" = "kernel32.dll msvcrt.dll " ]
}

for arch in "${arches[@]}"; do
  dll="build/mingw-$arch/bin/korvane.dll"
  run "export and import tables, $arch" python3 tests/windows/check_exports.py "$arch-w64-mingw32-objdump" "$dll" --mutations
  echo "$arch: korvane.dll $(stat -c %s "$dll") bytes"
  exe="build/mingw-$arch/bin/korvane.exe"
  run "korvane.exe imports only system DLLs, $arch" exe_imports_system_only "$arch-w64-mingw32-objdump" "$exe"
done

# A 64-bit (WoW64) prefix runs both kinds of program.
work=$(mktemp -d /tmp/korvane-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

wine32=wine
wine64=wine
[ -x /usr/lib/wine/wine64 ] && wine64=/usr/lib/wine/wine64
command -v wine64 >/dev/null && wine64=wine64

echo "---- creating the Wine prefix"
timeout 300 wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
timeout 120 wineserver -w || true
# One server for every run below, its own chatter (an object dump when it is
# stopped) kept out of the test output.
wineserver -p >"$work/wineserver.log" 2>&1

# COM3 and COM12 are the scripted module's pseudo-terminals; COM13 must not exist.
rm -f "$WINEPREFIX"/dosdevices/com3 "$WINEPREFIX"/dosdevices/com12 "$WINEPREFIX"/dosdevices/com13
python3 tests/windows/module_peer.py --script tests/windows/modules.script \
  --link COM3="$WINEPREFIX/dosdevices/com3" --link COM12="$WINEPREFIX/dosdevices/com12" \
  --ready "$work/peer.ready" --log "$work/peer.log" --max-seconds 900 </dev/null &
peer_pid=$!
for _ in $(seq 100); do [ -f "$work/peer.ready" ] && break; sleep 0.1; done
[ -f "$work/peer.ready" ] || { echo "module peer did not start" >&2; exit 1; }

# tool_checks LOADER EXE: the tool against the scripted module on COM3: a
# read, a set with --trace, a scan, a silent module, the port list.
tool_checks() {
  local loader=$1 exe=$2 failed=0 out code
  while IFS='|' read -r want pattern args; do
    out=$(timeout 60 "$loader" "$exe" $args </dev/null 2>&1) && code=0 || code=$?
    if [ "$code" -ne "$want" ] || ! grep -q -- "$pattern" <<<"$out"; then
      echo "korvane $args: exit $code (wanted $want), output:"; echo "$out"; failed=1
    else
      echo "ok   korvane $args"
    fi
  done <<'CHECKS'
0|"value":512|ain --port 3 --address 1 --channel 3 --json
0|-> #1S071\$|dout --port 3 --address 1 --channel 7 --state 1 --trace
0|module 2 answered with an error|scan --port 3 --from 0 --to 5
4|did not answer within 3000 ms|din --port 3 --address 3 --channel 0
0|"command":"ports"|ports --json
CHECKS
  return $failed
}

for arch in "${arches[@]}"; do
  loader=$wine64
  [ "$arch" = i686 ] && loader=$wine32
  bin="build/mingw-$arch/bin"
  if [ -f "$bin/korvane_win_unit_tests.exe" ]; then
    run "core and serial line unit tests, $arch" env KORVANE_TEST_COM=3 \
      timeout 300 "$loader" "$bin/korvane_win_unit_tests.exe" --gtest_brief=1
  fi
  run "import library, $arch" timeout 120 "$loader" "$bin/korvane_win_implib_check.exe"
  run "korvane_win_host, $arch" timeout 300 "$loader" "$bin/korvane_win_host.exe" "$bin/korvane.dll" 3 12 13
  run "wait cost, $arch" timeout 120 "$loader" "$bin/korvane_win_wait_bench.exe" 3 200
  run "korvane.exe, $arch" tool_checks "$loader" "$bin/korvane.exe"
done

# README's Wine block as a reader runs it: the C host built against the 64-bit
# DLL, in a Wine prefix of its own, on a simulator through COM2. The blocks
# before it need the Linux library, tool and simulator (no tests).
cmake --preset demo >/dev/null
cmake --build build/demo -j "$(jobs)" >/dev/null   # all of it: the docs test installs it
run "README's blocks, the Wine one included" env -u WINEPREFIX -u WINEARCH \
  python3 tests/docs/check_docs.py --build build/demo --mingw-build build/mingw-x86_64 README.md

if [ "$failures" -ne 0 ]; then
  echo "---- module peer log (last 40 lines)"
  tail -n 40 "$work/peer.log" || true
  echo "windows stage: $failures check(s) failed" >&2
  exit 1
fi
echo "windows stage: every check passed"
