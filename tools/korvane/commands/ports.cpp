// SPDX-License-Identifier: MIT
// korvane ports: the serial ports this machine knows, with the names and
// port numbers that reach each one.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "commands/ports.h"
#include "commands/subcommands.h"
#include "common/commands.h"
#include "common/report.h"

namespace korvane::cli {
namespace {

// Builds the list of serial ports with ListSerialPorts and prints it, as text or as one JSON
// object. The port list comes first because OtherNumbers compares the environment with it: a
// KORVANE_COM number already attached to a listed port is left out, so what remains leads
// somewhere else. Both lists then go either through the JSON helpers, which join finished
// fragments by hand, or through the plain text output. Nothing is kept between calls; the
// environment is the only outside state read here.
std::string JsonStrings(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (const std::string& text : texts) json += (json.size() > 1 ? "," : "") + JsonString(text);
  return json + "]";
}

// The "usb" key appears only when a vendor ID was found, so a reader of the JSON must treat it as
// optional. "by_id" and "port_numbers" are present even when empty, as [].
std::string PortJson(const SerialPort& port) {
  JsonObject json;
  json.Add("device", port.device).AddRaw("by_id", JsonStrings(port.by_id)).Add("driver", port.driver);
  if (!port.vendor_id.empty()) {
    JsonObject usb;
    usb.Add("vendor_id", port.vendor_id).Add("product_id", port.product_id).Add("serial_number", port.serial_number);
    usb.Add("manufacturer", port.manufacturer).Add("product", port.product);
    json.AddRaw("usb", usb.str());
  }
  std::string numbers = "[";
  for (const SerialPort::Number& n : port.port_numbers) {
    // A size above 1 means something already follows the opening bracket, so the comma goes before
    // each element but the first.
    numbers += (numbers.size() > 1 ? "," : "") + JsonObject().Add("port", n.number).Add("via", n.how).str();
  }
  return json.AddRaw("port_numbers", numbers + "]").str();
}

void PrintPort(std::ostream& out, const SerialPort& port) {
  out << port.device;
  for (const SerialPort::Number& n : port.port_numbers) out << "  --port " << n.number << " (" << n.how << ")";
  out << '\n';
  for (const std::string& link : port.by_id) out << "  by-id   " << link << '\n';
  if (!port.driver.empty()) out << "  driver  " << port.driver << '\n';
  if (!port.vendor_id.empty()) {
    out << "  usb     " << port.vendor_id << ':' << port.product_id;
    // The loop takes pointers to the two strings, which avoids copying them; an empty one prints
    // nothing, not even its spacing.
    for (const std::string* text : {&port.manufacturer, &port.product}) {
      if (!text->empty()) out << "  " << *text;
    }
    if (!port.serial_number.empty()) out << "  serial " << port.serial_number;
    out << '\n';
  }
}

// A port number that KORVANE_COM<N> sends to something that is not one of the
// serial ports listed: a pseudo-terminal, another path or a URL.
struct OtherNumber {
  std::int32_t number;
  std::string target;
  std::string kind;  // "URL", "pseudo-terminal", "path", "path (missing)"
};

#if !defined(_WIN32)
// The URL test comes first because a URL handed to stat would normally be reported as a missing
// path.
std::string KindOf(const std::string& target) {
  if (target.find("://") != std::string::npos) return "URL";
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return "path (missing)";
  char resolved[4096];
  // stat has followed links, but the name may still be a link, so the resolved name is what gets
  // compared: a link to /dev/pts/3 counts as a pseudo-terminal.
  const char* real = ::realpath(target.c_str(), resolved);
  if (S_ISCHR(info.st_mode) && real != nullptr && std::string(real).rfind("/dev/pts/", 0) == 0)
    return "pseudo-terminal";
  return "path";
}
#endif

std::vector<OtherNumber> OtherNumbers(const std::vector<SerialPort>& ports) {
  std::vector<OtherNumber> others;
#if !defined(_WIN32)
  const std::string prefix = "KORVANE_COM";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    // rfind with position 0 is a starts-with test. An entry also needs one to four characters
    // between prefix and equals sign, and a non-empty value. KORVANE_COM12=/dev/pts/3 has its
    // equals sign at 13 and the prefix is 11 long, which leaves "12".
    if (text.rfind(prefix, 0) != 0 || equals == std::string::npos || equals == prefix.size() ||
        equals + 1 == text.size() || equals - prefix.size() > 4) {
      continue;
    }
    const std::string digits = text.substr(prefix.size(), equals - prefix.size());
    // Checking every character keeps out signs and spaces, which stol would accept, and text on
    // which it would throw. With at most four digits the value stays within 9999.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto number = static_cast<std::int32_t>(std::stol(digits));
    // Port numbers start at 1, so KORVANE_COM0 is ignored.
    if (number < 1) continue;
    const bool listed = std::any_of(ports.begin(), ports.end(), [&](const SerialPort& port) {
      return std::any_of(port.port_numbers.begin(), port.port_numbers.end(),
                         [&](const SerialPort::Number& n) { return n.number == number; });
    });
    if (listed) continue;
    const std::string target = text.substr(equals + 1);
    others.push_back({number, target, KindOf(target)});
  }
  // The environment has no useful order, so sorting by number keeps the output steady.
  std::sort(others.begin(), others.end(),
            [](const OtherNumber& a, const OtherNumber& b) { return a.number < b.number; });
#else
  (void)ports;
#endif
  return others;
}

}  // namespace

int RunPorts(const Args& args, Io& io) {
  // KORVANE_PORTS_ROOT: a directory standing for / (sysfs and /dev), for tests.
  const char* root = std::getenv("KORVANE_PORTS_ROOT");
  const std::vector<SerialPort> ports = ListSerialPorts(root != nullptr ? root : "");
  const std::vector<OtherNumber> others = OtherNumbers(ports);
  if (args.Flag("json")) {
    std::string list = "[";
    for (const SerialPort& port : ports) list += (list.size() > 1 ? "," : "") + PortJson(port);
    std::string other_list = "[";
    for (const OtherNumber& other : others) {
      other_list += (other_list.size() > 1 ? "," : "") + JsonObject()
                                                             .Add("port", other.number)
                                                             .Add("via", "KORVANE_COM" + std::to_string(other.number))
                                                             .Add("device", other.target)
                                                             .Add("kind", other.kind)
                                                             .str();
    }
    io.out << JsonObject()
                  .Add("command", "ports")
                  .AddRaw("ports", list + "]")
                  .AddRaw("other_port_numbers", other_list + "]")
                  .str()
           << '\n';
    return ExitOk;
  }
  // Finding no ports is a normal result: the other numbers still follow and the exit status stays
  // ExitOk.
  if (ports.empty()) io.out << "no serial ports found\n";
  for (const SerialPort& port : ports) PrintPort(io.out, port);
  if (!others.empty()) io.out << "other port numbers:\n";
  for (const OtherNumber& other : others) {
    io.out << "  --port " << other.number << " (KORVANE_COM" << other.number << ")  " << other.target << "  "
           << other.kind << '\n';
  }
  return ExitOk;
}

}  // namespace korvane::cli
