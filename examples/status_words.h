// SPDX-License-Identifier: MIT
/* The status codes of korvane.h in words, for the example hosts (C and C++).
 * Include korvane.h (or korvane/korvane.hpp) first. */
#ifndef KORVANE_EXAMPLE_STATUS_WORDS_H
#define KORVANE_EXAMPLE_STATUS_WORDS_H

static inline const char *korvane_status_words(int32_t status) {
  switch (status) {
    case StatusOk:
      return "ok";
    case StatusBadReply:
      return "bad reply";
    case StatusPortNotOpen:
      return "port not open";
    case StatusModuleError:
      return "module error (ER)";
    case StatusNoReply:
      return "no reply within 3000 ms";
    case StatusOutOfMemory:
      return "out of memory";
    case StatusInvalidArgument:
      return "invalid argument (a null pointer)";
    default:
      return "unknown status";
  }
}

#endif
