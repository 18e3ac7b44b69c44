// SPDX-License-Identifier: MIT
// A C++ host of korvane on the C++ core (korvane::Port), with two ports open
// at once: it copies an analog input of a module on the first port to an
// analog output of a module on the second, and the 4-bit digital input word
// of the second module to four digital outputs of the first.
//
//   korvane_two_ports PORT_A PORT_B [ADDRESS_A [ADDRESS_B]]   (modules default to 1)
//
// Each korvane::Port is independent: its own line, its own remembered port
// number, no state shared with the other or with the C interface.
// Exit status: 0 when every call succeeded, 1 when a port could not be
// opened, 2 when a call failed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvane/korvane.hpp"
#include "status_words.h"

namespace {

// One side of the bridge: a port and the module on it.
struct Side {
  const char* name;
  korvane::Port port;
  std::int32_t module;
  int failures = 0;

  // Prints the outcome of a call; true on success.
  bool Report(const std::string& call, std::int32_t status) {
    std::printf("%s port %d: %s: %s (%d)\n", name, static_cast<int>(port.number()), call.c_str(),
                korvane_status_words(status), static_cast<int>(status));
    if (status != StatusOk) ++failures;
    return status == StatusOk;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT_A PORT_B [ADDRESS_A [ADDRESS_B]]\n", argv[0]);
    return 1;
  }
  Side a{"A", korvane::Port(), argc > 3 ? std::atoi(argv[3]) : 1};
  Side b{"B", korvane::Port(), argc > 4 ? std::atoi(argv[4]) : 1};

  for (Side* side : {&a, &b}) {
    const std::int32_t number = std::atoi(side == &a ? argv[1] : argv[2]);
    if (side->port.InitPort(number, 9600) != 0) {
      std::printf("%s port %d: cannot open: %s\n", side->name, static_cast<int>(number),
                  side->port.open_error().c_str());
      return 1;
    }
    std::printf("%s port %d: open\n", side->name, static_cast<int>(number));
  }

  // Analog: A's input 2 to B's output 0. Each call returns its status and
  // reading together; the module's address is passed by value.
  const korvane::Result<float> analog = korvane::ADIn(a.port, a.module, 2);
  if (a.Report("ADIn channel 2", analog.status)) {
    std::printf("  module %d analog input 2 = %.0f\n", static_cast<int>(a.module), analog.value);
    b.Report("DAOut channel 0 = " + std::to_string(static_cast<int>(analog.value)),
             korvane::DAOut(b.port, b.module, 0, analog.value).status);
  }

  // Digital: B's 4-bit input word to A's outputs 0-3.
  const korvane::Result<std::int32_t> word = korvane::Dig4In(b.port, b.module);
  if (b.Report("Dig4In", word.status)) {
    std::printf("  module %d digital inputs 0-3 = %d\n", static_cast<int>(b.module), static_cast<int>(word.value));
    for (std::int32_t channel = 0; channel < 4; ++channel) {
      const std::int32_t state = (word.value >> channel) & 1;
      a.Report("DigOut channel " + std::to_string(channel) + (state ? " on" : " off"),
               korvane::DigOut(a.port, a.module, channel, state).status);
    }
  }

  a.port.ClosePort();
  b.port.ClosePort();
  return a.failures + b.failures == 0 ? 0 : 2;
}
