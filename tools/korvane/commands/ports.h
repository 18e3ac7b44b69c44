// SPDX-License-Identifier: MIT
// The serial ports this machine knows, as `korvane ports` lists them. One
// platform file fills the list: ports_linux.cpp from sysfs, ports_win32.cpp
// from the COM devices that QueryDosDeviceA reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::cli {

struct SerialPort {
  std::string device;              // what --device opens: /dev/ttyUSB0, \\.\COM3
  std::vector<std::string> by_id;  // Linux: the /dev/serial/by-id links to it
  std::string driver;              // Linux: the kernel driver; Windows: the system device (\Device\Serial0)
  // USB adapters (Linux): four hex digits each, and the adapter's own strings.
  std::string vendor_id, product_id, serial_number, manufacturer, product;
  struct Number {
    std::int32_t number;
    std::string how;  // "KORVANE_COM3", "default mapping", "COM3"
  };
  std::vector<Number> port_numbers;  // the --port N (and InitPort) numbers that reach it
};

// The ports, sorted by device. Linux reads sysfs and /dev below `root` ("" is
// the real system; the tests give a tree of their own); Windows ignores it.
std::vector<SerialPort> ListSerialPorts(const std::string& root);

}  // namespace korvane::cli
