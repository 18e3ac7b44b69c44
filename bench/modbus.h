// SPDX-License-Identifier: MIT
// The Modbus section: korvane serve's Modbus TCP server against a minimal
// libmodbus server with a fixed mapping (the floor), both read by libmodbus
// clients on 1, 4 and 16 threads, and the line's polls per second while 16
// clients read against none.
#pragma once

namespace korvane::bench {

struct ModbusFigures {
  double read_ratio = -1;  // the gateway's reads/s over the floor's, the worst of 1, 4, 16 threads
  double poll_ratio = -1;  // the line's polls/s with 16 clients reading over none
};

// `reps` runs of `seconds` for each figure; -1 figures when mosquitto is
// not there.
ModbusFigures ModbusServer(int reps, double seconds);

}  // namespace korvane::bench
