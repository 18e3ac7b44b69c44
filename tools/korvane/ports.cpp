// korvane ports: the serial ports this machine knows, with the names and
// port numbers that reach each one.
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "ports.h"
#include "report.h"

namespace korvane::cli {
namespace {

// The text starts as one bracket, so a length above 1 means an element is already there and a
// comma is due. No texts give [].
std::string JsonStrings(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (const std::string& text : texts) json += (json.size() > 1 ? "," : "") + JsonString(text);
  return json + "]";
}

// The usb object is present only when the port has a vendor id, while port_numbers is always
// there, as [] when no number reaches the port. Nested values are built as finished JSON first and
// go in through AddRaw, since Add would quote them as text.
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
    // Pointers spare copying the two strings; an empty one is skipped together with its spacing.
    for (const std::string* text : {&port.manufacturer, &port.product}) {
      if (!text->empty()) out << "  " << *text;
    }
    if (!port.serial_number.empty()) out << "  serial " << port.serial_number;
    out << '\n';
  }
}

}  // namespace

int RunPorts(const Args& args, Io& io) {
  // KORVANE_PORTS_ROOT: a directory standing for / (sysfs and /dev), for tests.
  const char* root = std::getenv("KORVANE_PORTS_ROOT");
  // An unset variable and an empty one come to the same: both pass an empty root.
  const std::vector<SerialPort> ports = ListSerialPorts(root != nullptr ? root : "");
  if (args.Flag("json")) {
    std::string list = "[";
    for (const SerialPort& port : ports) list += (list.size() > 1 ? "," : "") + PortJson(port);
    io.out << JsonObject().Add("command", "ports").AddRaw("ports", list + "]").str() << '\n';
    return ExitOk;
  }
  // Finding no port is a normal result with exit status ExitOk; with --json it is an empty ports
  // array.
  if (ports.empty()) {
    io.out << "no serial ports found\n";
    return ExitOk;
  }
  for (const SerialPort& port : ports) PrintPort(io.out, port);
  return ExitOk;
}

}  // namespace korvane::cli
