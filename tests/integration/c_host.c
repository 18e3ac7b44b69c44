// SPDX-License-Identifier: MIT
/* A host written only from korvane.h: opens a port, reads one analog input and
 * prints what happened. Used by the tests as a second process.
 *   korvane_c_host PORT BAUD ADDRESS CHANNEL
 * Prints "init <status>" and, when the port opened, "adin <status> <value>".
 * Exits 0 when both calls succeeded, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>

#include "korvane.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s PORT BAUD ADDRESS CHANNEL\n", argv[0]);
    return 2;
  }
  int32_t port = (int32_t)atoi(argv[1]);
  int32_t baud = (int32_t)atoi(argv[2]);
  int32_t address = (int32_t)atoi(argv[3]);
  int32_t channel = (int32_t)atoi(argv[4]);

  int32_t status = InitPort(port, baud);
  printf("init %d\n", (int)status);
  if (status != 0) return 1;

  float value = 0.0f;
  status = ADIn(&address, channel, &value);
  printf("adin %d %.1f\n", (int)status, (double)value);
  ClosePort();
  return status == StatusOk ? 0 : 1;
}
