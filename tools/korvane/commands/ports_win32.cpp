// SPDX-License-Identifier: MIT
// The serial ports of a Windows machine: the COM<n> devices that
// QueryDosDeviceA reports, with the system device each one names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "commands/ports.h"

namespace korvane::cli {

std::vector<SerialPort> ListSerialPorts(const std::string& /*root*/) {
  // Every DOS device name, each ending in a zero byte; the buffer grows until it fits.
  std::string names(1 << 16, '\0');
  DWORD length = 0;
  while ((length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0 &&
         GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 24)) {
    names.resize(names.size() * 2);
  }
  std::vector<SerialPort> ports;
  for (std::size_t start = 0; start < length && names[start] != '\0';) {
    const std::string name = names.c_str() + start;
    start += name.size() + 1;
    const std::string digits = name.size() > 3 ? name.substr(3) : "";
    if (name.compare(0, 3, "COM") != 0 || digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    SerialPort port;
    port.device = "\\\\.\\" + name;
    char target[1024] = {};
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) port.driver = target;
    const auto number = static_cast<std::int32_t>(std::stol(digits));
    port.port_numbers.push_back({number, name});
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
    return a.port_numbers[0].number < b.port_numbers[0].number;
  });
  return ports;
}

}  // namespace korvane::cli
