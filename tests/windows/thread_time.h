// SPDX-License-Identifier: MIT
// Processor time of the calling thread, for the wait measurements.
#pragma once

#include <windows.h>

namespace korvane::testing {

// Kernel and user time the calling thread has used, in milliseconds.
inline double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto ms = [](FILETIME t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

}  // namespace korvane::testing
