// SPDX-License-Identifier: MIT
// modbus: korvane serve's Modbus TCP server against a libmodbus floor.
#include "section.h"

#include "modbus.h"

namespace korvane::bench {

// bench/modbus.cpp runs it and prints its table.
Outcomes RunModbus(const Settings& settings, const Cpus&) {
  const ModbusFigures modbus = ModbusServer(settings.modbus_reps, settings.gateway_seconds);
  if (modbus.read_ratio < 0) return {std::nullopt, std::nullopt};
  return {Reached(modbus.read_ratio >= 0.9, "%.2f of the floor (worst of 1, 4, 16 threads)", modbus.read_ratio),
          Reached(modbus.poll_ratio >= 0.95, "%.2f of the polls with none", modbus.poll_ratio)};
}

}  // namespace korvane::bench
