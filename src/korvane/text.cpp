// SPDX-License-Identifier: MIT
#include "korvane/text.h"

#include <cstddef>

namespace korvane {

std::string FormatNumberText(std::int32_t value, int min_digits) {
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);

  std::string text;
  text.reserve(static_cast<std::size_t>(count) + 1 +
               static_cast<std::size_t>(min_digits > count ? min_digits - count : 0));
  if (value < 0) text.push_back('-');
  if (min_digits > count) text.append(static_cast<std::size_t>(min_digits - count), '0');
  while (count > 0) text.push_back(digits[--count]);
  return text;
}

namespace {

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::int32_t ParseIntOr(std::string_view text, std::int32_t fallback) {
  if (std::size_t zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);

  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;

  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }

  if (i >= text.size()) return fallback;  // no digits at all

  if (hex) {
    std::uint32_t pattern = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
      int d = DigitValue(text[i], true);
      if (d < 0) return fallback;
      // Leading zeros do not count towards the limit of eight: $0000000001 is 1, while a ninth
      // significant digit would push bits out of the pattern.
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return fallback;
      pattern = (pattern << 4) | static_cast<std::uint32_t>(d);
    }
    // A two's-complement pattern; "-" negates it without a range check.
    if (negative) pattern = 0u - pattern;
    // $FFFFFFFF gives -1 here.
    return static_cast<std::int32_t>(pattern);
  }

  // Decimal: the magnitude may reach 2^31 only for a negative number.
  const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    int d = DigitValue(text[i], false);
    if (d < 0) return fallback;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(d);
    // Checked after each digit, so the 64-bit magnitude cannot overflow however long the text is.
    if (magnitude > limit) return fallback;
  }
  // Negated as unsigned because 2147483648 does not fit a positive int32; it becomes -2147483648.
  return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

}  // namespace korvane
