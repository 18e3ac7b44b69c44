# SPDX-License-Identifier: MIT
# The fuzz targets: fuzz/<name>_fuzz.cpp each, with its seed corpus in
# fuzz/corpus/fuzz_<name>/. The fuzz build (fuzz/CMakeLists.txt) makes a
# libFuzzer program of each, the test suite a corpus replay
# (tests/faults/CMakeLists.txt), and scripts/ci/fuzz.sh runs what was built.
# KORVANE_FUZZ_TARGETS test the core alone; KORVANE_FUZZ_TOOL_TARGETS the
# gateway's readers and writers, which need the tool (korvane_cli) and its
# libraries: modbus also the simulator's bus (tools/sim/bus.cpp), discovery
# nlohmann-json, bridge_request too.
set(KORVANE_FUZZ_TARGETS parse_int format_number frames exchange telnet line_url)
set(KORVANE_FUZZ_TOOL_TARGETS serve_config serve_set modbus discovery web_request bridge_request)
