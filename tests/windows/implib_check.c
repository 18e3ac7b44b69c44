// SPDX-License-Identifier: MIT
/*
 * korvane_win_implib_check: links korvane.dll through its import library instead of
 * LoadLibrary, the way a C host built with the library's header does. On
 * 32-bit this proves that the header's __stdcall declarations (which ask for
 * the decorated _InitPort@8) bind to the undecorated exports.
 */
#include <stdio.h>

#include "korvane.h"

int main(void) {
  int failed = 0;
  int32_t address = 1, state = -7;
  /* No port 0: nothing opens, and a call then reports the port not open. */
  failed += InitPort(0, 9600) != -1;
  failed += DigIn(&address, 0, &state) != StatusPortNotOpen || address != 1 || state != -7;
  failed += ClosePort() != 0;
  printf("implib: %d passed, %d failed\n", 3 - failed, failed);
  return failed ? 1 : 0;
}
