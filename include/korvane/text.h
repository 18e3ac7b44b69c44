// SPDX-License-Identifier: MIT
// Text helpers shared by the frame builders and the reply parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Decimal text of `value` with at least `min_digits` digits. Zeros pad the
// digits, never the sign: FormatNumberText(-5, 4) is "-0005". No blanks.
std::string FormatNumberText(std::int32_t value, int min_digits = 0);

// The whole of `text` as a 32-bit integer, or `fallback`. Reads up to the end
// or the first zero byte. Leading spaces (0x20 only), one optional sign, then
// decimal digits, or hexadecimal after "$", "x", "X", "0x" or "0X". Decimal
// must fit 32 bits signed; hexadecimal may have at most eight significant
// digits and is a two's-complement pattern that a "-" negates.
std::int32_t ParseIntOr(std::string_view text, std::int32_t fallback);

}  // namespace korvane
