// SPDX-License-Identifier: MIT
/*
 * A C host of korvane that uses nothing but korvane.h: it opens a port, reads
 * an analog input and the 16-bit digital input word of one module, sets one
 * digital and one analog output, and says what each status means.
 *
 *   korvane_host [PORT [ADDRESS]]     (defaults: port 1, module 1)
 *
 * On Linux port n is the device in KORVANE_COM<n>, else /dev/ttyS<n-1>; on
 * Windows it is COM<n>. Exit status: 0 when every call succeeded, 1 when the
 * port could not be opened, 2 when a call failed.
 */
#include <stdio.h>
#include <stdlib.h>

#include "korvane.h"
#include "status_words.h"

/* Prints one call's outcome; counts the failures. */
static int report(const char *call, int32_t status, int *failures) {
  printf("%s: %s (%d)\n", call, korvane_status_words(status), (int)status);
  if (status != StatusOk) ++*failures;
  return status == StatusOk;
}

int main(int argc, char **argv) {
  const int32_t port = argc > 1 ? (int32_t)atoi(argv[1]) : 1;
  const int32_t module = argc > 2 ? (int32_t)atoi(argv[2]) : 1;
  int failures = 0;
  int32_t address;
  float value;
  int32_t bits;

  if (InitPort(port, 9600) != 0) {
    printf("InitPort(%d, 9600): cannot open the port\n", (int)port);
    return 1;
  }
  printf("InitPort(%d, 9600): port open\n", (int)port);

  /* A failed call sets address to -1, so it is set again before every call. */
  address = module;
  if (report("ADIn channel 3", ADIn(&address, 3, &value), &failures))
    printf("  module %d analog input 3 = %.0f\n", (int)module, value);

  address = module;
  if (report("Dig16In", Dig16In(&address, &bits), &failures))
    printf("  module %d digital inputs 0-15 = 0x%04X\n", (int)module, (unsigned)bits);

  address = module;
  report("DigOut channel 7 on", DigOut(&address, 7, 1), &failures);

  address = module;
  report("DAOut channel 0 = 47", DAOut(&address, 0, 47.0f), &failures);

  ClosePort();
  return failures == 0 ? 0 : 2;
}
