// SPDX-License-Identifier: MIT
// A failure to obtain memory inside a call comes back as StatusOutOfMemory:
// no exception reaches the host. operator new is replaced in this program
// (allocation_failure.cpp), so the library's allocations fail on request.
#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "korvane.h"
#include "pty_peer.h"

namespace {

TEST(OutOfMemory, EveryCallReturnsMinusFiveAndWritesNothingBack) {
  // A reply too long for any short-string buffer, so that reading it allocates.
  korvane::testing::PtyPeer peer([](std::string_view) {
    return std::string(40, '.') +
           "\x02"
           "0001"
           "\x03"
           "OK";
  });
  setenv("KORVANE_COM5", peer.path().c_str(), 1);
  ASSERT_EQ(InitPort(5, 9600), 0);

  korvane_test_fail_allocations(1);
  int32_t address = 1;
  float value = 3;
  int32_t values[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  int32_t state = 4;
  const int32_t statuses[] = {
      ADIn(&address, 0, &value),     AD8In(&address, values),  DAOut(&address, 0, 1.0f),  DigIn(&address, 0, &state),
      DigInExt(&address, 0, &state), Dig4In(&address, &state), Dig16In(&address, &state), DigOut(&address, 0, 1),
  };
  korvane_test_fail_allocations(0);

  for (int32_t status : statuses) EXPECT_EQ(status, StatusOutOfMemory);
  EXPECT_EQ(value, -1.0f);  // ADIn's preset still holds
  EXPECT_EQ(address, 1);
  EXPECT_EQ(state, 4);
  for (int v : values) EXPECT_EQ(v, 9);

  // The library is still usable afterwards.
  EXPECT_EQ(DigOut(&address, 0, 1), StatusOk);
  ClosePort();
}

}  // namespace
