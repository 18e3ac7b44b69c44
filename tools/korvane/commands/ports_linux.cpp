// SPDX-License-Identifier: MIT
// The serial ports of a Linux machine, from sysfs: every /sys/class/tty entry
// backed by a device, except the UART slots that hold no port (type 0, as the
// 8250 driver leaves its spare ttyS entries).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "commands/ports.h"
#include "korvane/line.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute file, or "" when there is none.
std::string Attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 4 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

fs::path Resolved(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path : resolved;
}

// The driver of a tty's device. The serial core puts its own "port" and
// "ctrl" devices between the tty and the hardware; the driver that matters is
// the first one above them.
std::string Driver(const fs::path& device_dir) {
  fs::path dir = Resolved(device_dir);
  for (int up = 0; up < 4 && !dir.empty() && dir != dir.parent_path(); ++up, dir = dir.parent_path()) {
    std::error_code error;
    std::string driver = fs::read_symlink(dir / "driver", error).filename().string();
    if (!driver.empty() && driver != "port" && driver != "ctrl") return driver;
  }
  return {};
}

// The USB device above a tty's device directory: the first one up that has
// an idVendor attribute (the interface, then the device itself).
void AddUsb(const fs::path& device_dir, SerialPort& port) {
  fs::path dir = Resolved(device_dir);
  for (int up = 0; up < 4 && !dir.empty() && dir != dir.parent_path(); ++up, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor")) continue;
    port.vendor_id = Attribute(dir / "idVendor");
    port.product_id = Attribute(dir / "idProduct");
    port.serial_number = Attribute(dir / "serial");
    port.manufacturer = Attribute(dir / "manufacturer");
    port.product = Attribute(dir / "product");
    return;
  }
}

// The port numbers whose device (KORVANE_COM<n>, else /dev/ttyS<n-1>) is this
// port, under one of its names.
void AddPortNumbers(const std::string& root, SerialPort& port) {
  const fs::path device = Resolved(root + port.device);
  auto reaches = [&](const std::string& name) {
    if (name.empty()) return false;
    if (name == port.device || std::find(port.by_id.begin(), port.by_id.end(), name) != port.by_id.end()) return true;
    return Resolved(root + name) == device;
  };
  std::vector<std::int32_t> named;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string prefix = "KORVANE_COM";
    const std::size_t equals = text.find('=');
    if (text.rfind(prefix, 0) != 0 || equals == std::string::npos || equals == prefix.size()) continue;
    const std::string digits = text.substr(prefix.size(), equals - prefix.size());
    if (!AllDigits(digits)) continue;
    const auto number = static_cast<std::int32_t>(std::stol(digits));
    if (reaches(ComDeviceName(number)) && text.size() > equals + 1) named.push_back(number);
  }
  std::sort(named.begin(), named.end());
  for (std::int32_t number : named) port.port_numbers.push_back({number, "KORVANE_COM" + std::to_string(number)});
  // /dev/ttyS<k> is port k+1 unless a variable sends that number elsewhere.
  const std::string serial = "/dev/ttyS";
  if (port.device.rfind(serial, 0) == 0) {
    const std::string digits = port.device.substr(serial.size());
    if (AllDigits(digits)) {
      const auto number = static_cast<std::int32_t>(std::stol(digits) + 1);
      const char* variable = std::getenv(("KORVANE_COM" + std::to_string(number)).c_str());
      if ((variable == nullptr || *variable == '\0') && ComDeviceName(number) == port.device) {
        port.port_numbers.push_back({number, "default mapping"});
      }
    }
  }
}

}  // namespace

std::vector<SerialPort> ListSerialPorts(const std::string& root) {
  std::vector<SerialPort> ports;
  std::error_code error;
  const fs::path by_id_dir = fs::path(root + "/dev/serial/by-id");
  for (const fs::directory_entry& entry : fs::directory_iterator(root + "/sys/class/tty", error)) {
    const fs::path& tty = entry.path();
    const fs::path device_dir = tty / "device";
    if (!fs::exists(device_dir)) continue;  // virtual terminals, pseudo-terminals, the console
    SerialPort port;
    port.device = "/dev/" + tty.filename().string();
    if (Attribute(tty / "type") == "0") continue;  // an empty UART slot
    port.driver = Driver(device_dir);
    const fs::path node = Resolved(root + port.device);
    for (const fs::directory_entry& link : fs::directory_iterator(by_id_dir, error)) {
      if (Resolved(link.path()) == node) port.by_id.push_back("/dev/serial/by-id/" + link.path().filename().string());
    }
    std::sort(port.by_id.begin(), port.by_id.end());
    AddUsb(device_dir, port);
    AddPortNumbers(root, port);
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) { return a.device < b.device; });
  return ports;
}

}  // namespace korvane::cli
