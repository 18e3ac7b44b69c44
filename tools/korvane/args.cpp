/*
 * Turns the words after a command name into checked option values. ParseArgs matches each word
 * against the command's option table, has CheckValue test the syntax and stores the raw text in an
 * Args. The accessors convert that text again on each call, using the same ParseInteger and
 * ParseChannelList that checked it. Bad input surfaces as a UsageError, and ParseArgs adds the
 * command name to the message.
 */
#include "args.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korvane::cli {
namespace {

// Being noreturn, this lets ParseArgs dereference its FindUse result straight after the null
// check.
[[noreturn]] void Fail(std::string_view command, const std::string& what) {
  throw UsageError("korvane " + std::string(command) + ": " + what);
}

const OptionUse* FindUse(std::span<const OptionUse> uses, std::string_view name) {
  for (const OptionUse& use : uses) {
    if (use.option->name == name) return &use;
  }
  return nullptr;
}

// Checks a value's syntax now so that the error names the option as typed.
void CheckValue(const Option& option, const std::string& value) {
  const std::string what = "--" + std::string(option.name);
  switch (option.kind) {
    case ValueKind::Flag:
      break;
    case ValueKind::Integer:
      ParseInteger(what, value, option.min, option.max);
      break;
    case ValueKind::Number: {
      const char* begin = value.c_str();
      char* end = nullptr;
      errno = 0;
      const double number = std::strtod(begin, &end);
      // strtod stops quietly at the first character it can't use and accepts "inf" and "nan", so
      // the end pointer rejects "1.5x" and isfinite rejects the other two. ERANGE catches values
      // such as "1e999".
      if (value.empty() || end != begin + value.size() || errno == ERANGE || !std::isfinite(number)) {
        throw UsageError(what + " wants a number, not '" + value + "'");
      }
      break;
    }
    case ValueKind::Channels:
      ParseChannelList(what, value, option.min, option.max);
      break;
    case ValueKind::Text:
      if (value.empty()) throw UsageError(what + " wants a value");
      break;
  }
}

}  // namespace

std::int64_t ParseInteger(std::string_view what, std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars reads a minus sign but not a plus, so one leading plus is skipped here. A lone "+"
  // then leaves nothing to read and is rejected below.
  if (!text.empty() && *begin == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (text.empty() || begin == end || error != std::errc() || stop != end) {
    throw UsageError(std::string(what) + " wants a whole number, not '" + std::string(text) + "'");
  }
  if (value < min || value > max) {
    throw UsageError(std::string(what) + " must be between " + std::to_string(min) + " and " +
                     std::to_string(max) + ", not " + std::string(text));
  }
  return value;
}

// Expands a list such as "1,4-6" to 1, 4, 5, 6. Order and duplicates are kept as typed. An empty
// item, as in "1,,2" or after a trailing comma, fails in ParseInteger, so a returned list holds at
// least one channel.
std::vector<std::int32_t> ParseChannelList(std::string_view what, std::string_view text, std::int64_t min,
                                           std::int64_t max) {
  std::vector<std::int32_t> channels;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // A dash after the first character separates a range; a leading one is a sign.
    const std::size_t dash = item.find('-', 1);
    // With "-3--1" the search from index 1 finds the dash at index 2, giving first = -3 and last =
    // -1. Without a dash, substr takes the whole item and last equals first.
    const std::int64_t first = ParseInteger(what, item.substr(0, dash), min, max);
    const std::int64_t last = dash == std::string_view::npos ? first : ParseInteger(what, item.substr(dash + 1), min, max);
    if (last < first) {
      throw UsageError(std::string(what) + ": range " + std::string(item) + " runs backwards");
    }
    // Caps one range at 256 channels: 0-255 passes and 0-256 does not. The cap applies per item,
    // not to the whole list.
    if (last - first > 255) throw UsageError(std::string(what) + ": range " + std::string(item) + " is too long");
    for (std::int64_t channel = first; channel <= last; ++channel) channels.push_back(static_cast<std::int32_t>(channel));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return channels;
}

Args ParseArgs(std::string_view command, std::span<const OptionUse> uses, std::span<const std::string> words) {
  Args args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
      Fail(command, "unexpected argument '" + word + "'");
    }
    std::string_view name = std::string_view(word).substr(2);
    std::string value;
    bool inline_value = false;
    // Only the first equals sign splits, so a value may contain more of them. "--name=" counts as
    // an inline empty value: the next word is not consumed, and CheckValue rejects the empty text.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
      inline_value = true;
    }
    const OptionUse* use = FindUse(uses, name);
    if (use == nullptr) Fail(command, "unknown option '--" + std::string(name) + "'");
    const Option& option = *use->option;
    if (option.kind == ValueKind::Flag) {
      if (inline_value) Fail(command, "--" + std::string(name) + " takes no value");
    } else if (!inline_value) {
      if (i + 1 >= words.size()) Fail(command, "--" + std::string(name) + " wants a value (" + std::string(option.value_name) + ")");
      // The next word is taken whatever it looks like, so a negative number such as "-5" works as
      // a separate value.
      value = words[++i];
    }
    if (args.Has(name)) Fail(command, "--" + std::string(name) + " given twice");
    try {
      CheckValue(option, value);
    } catch (const UsageError& error) {
      // CheckValue's message names only the option; rethrowing through Fail puts the command in
      // front.
      Fail(command, error.what());
    }
    // A flag is stored with an empty value, so its presence is read through Has.
    args.Set(name, std::move(value));
  }
  // Required options can be checked only after the last word, since options may come in any order.
  for (const OptionUse& use : uses) {
    if (use.required && !args.Has(use.option->name)) {
      Fail(command, "missing --" + std::string(use.option->name) + " " + std::string(use.option->value_name));
    }
  }
  return args;
}

bool Args::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

void Args::Set(std::string_view name, std::string value) { values_[std::string(name)] = std::move(value); }

// The reference points into the stored map entry, so it must not outlive this Args.
const std::string& Args::Text(std::string_view name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) throw UsageError("missing --" + std::string(name));
  return found->second;
}

std::int32_t Args::Int(std::string_view name) const {
  // The parser checked the range against the table; int32 holds every range used.
  return static_cast<std::int32_t>(ParseInteger(name, Text(name), INT32_MIN, INT32_MAX));
}

std::int32_t Args::IntOr(std::string_view name, std::int32_t fallback) const {
  return Has(name) ? Int(name) : fallback;
}

// No error check is needed for an option of kind Number, because CheckValue has already run the
// same strtod over the full text.
double Args::Number(std::string_view name) const { return std::strtod(Text(name).c_str(), nullptr); }

// An absent option gives an empty list, which a parsed one cannot be, so callers can tell the two
// apart.
std::vector<std::int32_t> Args::Channels(std::string_view name) const {
  if (!Has(name)) return {};
  return ParseChannelList(name, Text(name), 0, INT32_MAX);
}

}  // namespace korvane::cli
