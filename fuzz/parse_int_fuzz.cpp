// SPDX-License-Identifier: MIT
// ParseIntOr on arbitrary bytes: never reads past its text, and agrees with
// the reference model of the number grammar for every fallback.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "korvane/text.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that ASan sees any read past the end.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view text(bytes);
  for (std::int32_t fallback : {-777, 0, INT32_MIN, INT32_MAX}) {
    const std::int32_t got = korvane::ParseIntOr(text, fallback);
    const std::int32_t want = korvane::fuzz::ReferenceParseInt(text, fallback);
    FUZZ_CHECK(got == want, "text of %zu bytes, fallback %d: got %d, want %d", size, fallback, got, want);
  }
  return 0;
}
