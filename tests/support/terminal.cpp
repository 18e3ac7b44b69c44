// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <termios.h>

namespace korvane::testing {

// Switches a terminal to raw mode at once; does nothing when tcgetattr fails.
void MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return;
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
}

}  // namespace korvane::testing
