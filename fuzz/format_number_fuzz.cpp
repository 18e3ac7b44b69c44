// SPDX-License-Identifier: MIT
// FormatNumberText against printf's "%.*d" and back through ParseIntOr: every
// 32-bit value, with the digit counts the frames use and any other up to 12.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "korvane/text.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::int32_t value;
  std::memcpy(&value, data, sizeof value);
  const int extra = size > 4 ? data[4] % 13 : 1;
  for (int min_digits : {0, 2, 4, extra}) {
    const std::string text = korvane::FormatNumberText(value, min_digits);
    // printf writes nothing for 0 at precision 0; the library always writes a digit.
    const std::string want = korvane::fuzz::Printf("%.*d", min_digits > 0 ? min_digits : 1, value);
    FUZZ_CHECK(text == want, "%d with %d digits: got \"%s\", want \"%s\"", value, min_digits, text.c_str(),
               want.c_str());
    // Both fallbacks differ from each other, so at least one differs from value.
    for (std::int32_t fallback : {value ^ 1, value ^ 2}) {
      const std::int32_t back = korvane::ParseIntOr(text, fallback);
      FUZZ_CHECK(back == value, "\"%s\" parsed back as %d, want %d", text.c_str(), back, value);
    }
  }
  return 0;
}
