// SPDX-License-Identifier: MIT
#include "common/args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace korvane::cli {
namespace {

// Turns the words of a command line into checked options, then into typed values. ReadOptions
// matches each word to the option table, has CheckValue test the value's syntax, and returns the
// pairs in order; ParseArgs folds them into an Args map and then looks for what is missing. Only
// the text is stored, so the Args getters parse it again on each call. Refusals travel back as
// Parsed results, while the getters throw UsageError. An unknown option goes through DidYouMean,
// which relies on Suggestions, Nearest and Distance.
Refusal Refuse(std::string_view command, const std::string& what) {
  return Refusal{"korvane " + std::string(command) + ": " + what};
}

// Only a whole name matches, so a shortened option ends up as a suggestion in the refusal. The
// result points into `uses` and is valid only as long as that storage.
const OptionUse* FindUse(std::span<const OptionUse> uses, std::string_view name) {
  for (const OptionUse& use : uses) {
    if (use.option->name == name) return &use;
  }
  return nullptr;
}

// Options without a short form hold letter 0. ReadOptions passes only alphabetic characters, so
// those entries cannot match by accident.
const OptionUse* FindLetter(std::span<const OptionUse> uses, char letter) {
  for (const OptionUse& use : uses) {
    if (use.option->letter == letter) return &use;
  }
  return nullptr;
}

// Checks a value's syntax now so that the reason names the option as typed:
// why the value is refused, or nothing when it is fine.
std::optional<std::string> CheckValue(const Option& option, const std::string& value) {
  // The reason uses the long name even when the option was given by its letter.
  const std::string what = "--" + std::string(option.name);
  switch (option.kind) {
    case ValueKind::Flag:
      break;
    case ValueKind::Integer:
      // The parsed number is dropped here; only its validity matters, since Args::Int reads the
      // stored text again.
      if (const auto number = ParseInteger(what, value, option.min, option.max); !number) return number.reason();
      break;
    case ValueKind::Number: {
      const char* begin = value.c_str();
      char* end = nullptr;
      // strtod sets errno on overflow but does not clear it on success, so a stale ERANGE would
      // refuse a good number.
      errno = 0;
      const double number = std::strtod(begin, &end);
      // strtod stops at the first character it cannot use, so `end` must reach the end of the
      // text: "1.5x" stops at the x and is refused. It also accepts "inf" and "nan", which
      // isfinite turns away.
      if (value.empty() || end != begin + value.size() || errno == ERANGE || !std::isfinite(number)) {
        return what + " wants a number, not '" + value + "'";
      }
      break;
    }
    case ValueKind::Channels:
      if (const auto channels = ParseChannelList(what, value, option.min, option.max); !channels) {
        return channels.reason();
      }
      break;
    case ValueKind::Text:
      if (value.empty()) return what + " wants a value";
      break;
  }
  return std::nullopt;
}

// The edit distance of `a` and `b`, where swapping two neighbours counts one.
std::size_t Distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j of `b`. Row 0 and
  // column 0 are pure insertions and deletions, and must be filled before the main loop reads
  // them.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Handles swapped neighbours. For "prot" against "port", at i = 3 and j = 3 the letters
      // cross over, so the cell becomes d[1][1] + 1 = 1; the last t matches and the result is 1,
      // where plain edits would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string_view Nearest(std::string_view word, std::span<const std::string_view> candidates) {
  std::string_view best;
  std::size_t best_distance = 0;
  for (const std::string_view candidate : candidates) {
    const std::size_t distance = Distance(word, candidate);
    // The strict comparison keeps the earlier candidate on a tie, so the order of the table
    // decides.
    if (best.empty() || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  // Two slips in a word of five letters or more, one in a shorter word.
  const std::size_t allowed = word.size() >= 5 ? 2 : 1;
  // The distance must also be below the word's length, or a one-letter word would match any other
  // single letter. "adress" is 1 away from "address" and passes; "x" against "y" is also 1 away
  // but fails, as 1 is not below 1.
  return best_distance <= allowed && best_distance < word.size() ? best : std::string_view();
}

std::vector<std::string_view> Suggestions(std::string_view word, std::span<const std::string_view> candidates) {
  std::vector<std::string_view> found;
  for (const std::string_view candidate : candidates) {
    // Only strictly longer candidates count as completions, and a name listed twice is suggested
    // once. An empty word is ruled out because it begins every candidate.
    if (!word.empty() && candidate.size() > word.size() && candidate.substr(0, word.size()) == word &&
        std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.push_back(candidate);
    }
  }
  if (found.empty()) {
    if (const std::string_view near = Nearest(word, candidates); !near.empty()) found.push_back(near);
  }
  return found;
}

std::string DidYouMean(std::string_view word, std::span<const std::string_view> candidates, std::string_view lead) {
  const std::vector<std::string_view> found = Suggestions(word, candidates);
  if (found.empty()) return "";
  std::string text = " (did you mean ";
  for (std::size_t i = 0; i < found.size(); ++i) {
    // The last separator is " or ", the earlier ones are commas: three names read 'a', 'b' or 'c'.
    if (i > 0) text += i + 1 == found.size() ? " or " : ", ";
    text += "'" + std::string(lead) + std::string(found[i]) + "'";
  }
  return text + "?)";
}

Parsed<std::int64_t> ParseInteger(std::string_view what, std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand. A lone "+"
  // then leaves begin == end and is refused below.
  if (!text.empty() && *begin == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // from_chars stops quietly at the first non-digit, so "12x" is caught by stop != end. A number
  // too large for 64 bits sets `error` and is refused here, before the range check.
  if (text.empty() || begin == end || error != std::errc() || stop != end) {
    return Refusal{std::string(what) + " wants a whole number, not '" + std::string(text) + "'"};
  }
  if (value < min || value > max) {
    return Refusal{std::string(what) + " must be between " + std::to_string(min) + " and " + std::to_string(max) +
                   ", not " + std::string(text)};
  }
  return value;
}

Parsed<std::vector<std::int32_t>> ParseChannelList(std::string_view what, std::string_view text, std::int64_t min,
                                                   std::int64_t max) {
  std::vector<std::int32_t> channels;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // A dash after the first character separates a range; a leading one is a sign.
    const std::size_t dash = item.find('-', 1);
    // In "-3--1" the search finds the dash at index 2, giving -3 and -1. An empty item, as in
    // "1,,2", reaches ParseInteger as empty text and is refused.
    const Parsed<std::int64_t> first = ParseInteger(what, item.substr(0, dash), min, max);
    if (!first) return Refusal{first.reason()};
    const Parsed<std::int64_t> last =
        dash == std::string_view::npos ? first : ParseInteger(what, item.substr(dash + 1), min, max);
    if (!last) return Refusal{last.reason()};
    if (*last < *first) return Refusal{std::string(what) + ": range " + std::string(item) + " runs backwards"};
    // Bounds the expansion below to 256 channels per range: "0-255" passes, "0-256" does not. The
    // limit is per item, not for the whole list.
    if (*last - *first > 255) return Refusal{std::string(what) + ": range " + std::string(item) + " is too long"};
    for (std::int64_t channel = *first; channel <= *last; ++channel)
      channels.push_back(static_cast<std::int32_t>(channel));
    // The end is judged by the comma, not by an empty `rest`, so a trailing comma as in "1," leads
    // to one more, empty item and a refusal.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return channels;
}

std::string ChannelListText(std::span<const std::int32_t> channels) {
  std::string text;
  // `j` runs to the end of a run of consecutive channels, and the next run starts after it. For 0,
  // 1, 2, 3, 5 it stops at index 3 and writes "0-3", then "5". A repeated or lower channel starts
  // a new run.
  for (std::size_t i = 0; i < channels.size();) {
    std::size_t j = i;
    while (j + 1 < channels.size() && channels[j + 1] == channels[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(channels[i]);
    if (j > i) text += "-" + std::to_string(channels[j]);
    i = j + 1;
  }
  return text;
}

Parsed<std::vector<Given>> ReadOptions(std::string_view program, std::span<const OptionUse> uses,
                                       std::span<const std::string> words, bool operands) {
  const auto refuse = [program](const std::string& what) { return Refusal{std::string(program) + ": " + what}; };
  std::vector<std::string_view> names;
  for (const OptionUse& known : uses) names.push_back(known.option->name);
  std::vector<Given> given;
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only the first "--" is dropped; a later one is an operand. Without operands it falls through
    // and is refused as an unexpected argument.
    if (operands && !options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    const bool long_form = !options_ended && word.size() >= 3 && word.compare(0, 2, "--") == 0;
    // "-5" stays a word: a negative number, not an option.
    const bool short_form = !options_ended && !long_form && word.size() >= 2 && word[0] == '-' &&
                            std::isalpha(static_cast<unsigned char>(word[1]));
    if (!long_form && !short_form) {
      if (!operands) return refuse("unexpected argument '" + word + "'");
      given.push_back({nullptr, word});
      continue;
    }
    std::string_view name;
    std::string value;
    bool inline_value = false;
    const OptionUse* use = nullptr;
    if (long_form) {
      name = std::string_view(word).substr(2);
      // Splits at the first equals sign, so the value may contain more of them: "--name=a=b" gives
      // "a=b".
      if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
        value = std::string(name.substr(equals + 1));
        name = name.substr(0, equals);
        inline_value = true;
      }
      use = FindUse(uses, name);
      if (use == nullptr) return refuse("unknown option '--" + std::string(name) + "'" + DidYouMean(name, names));
    } else {
      use = FindLetter(uses, word[1]);
      if (use == nullptr) {
        return refuse("unknown option '" + word.substr(0, 2) + "'" +
                      DidYouMean(std::string_view(word).substr(1, 1), names));
      }
      name = use->option->name;
      if (word.size() > 2) {
        value = word.substr(2);  // -m7
        inline_value = true;
      }
    }
    const Option& option = *use->option;
    const std::string spelt = "--" + std::string(option.name);
    if (option.kind == ValueKind::Flag) {
      // Tests inline_value rather than the text, so "--flag=" is refused too. It also means that
      // flag letters cannot be joined in one word.
      if (inline_value) return refuse(spelt + " takes no value");
    } else if (!inline_value) {
      if (i + 1 >= words.size()) return refuse(spelt + " wants a value (" + std::string(option.value_name) + ")");
      // The next word is taken whatever it looks like, so "-5" works as a value. Advancing `i`
      // keeps it from being read again as an option.
      value = words[++i];
    }
    if (!use->repeatable) {
      for (const Given& earlier : given) {
        // Compares addresses, so the long form and the letter count as the same option. Operands
        // hold null and never match.
        if (earlier.option == &option) return refuse(spelt + " given twice");
      }
    }
    if (const auto refused = CheckValue(option, value)) return refuse(*refused);
    given.push_back({&option, std::move(value)});
  }
  return given;
}

Parsed<Args> ParseArgs(std::string_view command, std::span<const OptionUse> uses, std::span<const std::string> words,
                       std::string_view operand) {
  const Parsed<std::vector<Given>> given =
      ReadOptions("korvane " + std::string(command), uses, words, !operand.empty());
  if (!given) return Refusal{given.reason()};
  Args args;
  // A repeatable option keeps only its last value here, as Set overwrites; a caller that needs
  // each one reads ReadOptions directly.
  for (const Given& word : *given) {
    if (word.option != nullptr) {
      args.Set(word.option->name, word.value);
    } else if (args.Has(operand)) {
      return Refuse(command, "unexpected argument '" + word.value + "'");
    } else {
      args.Set(operand, word.value);
    }
  }
  // Runs after all words are stored, because options may come in any order.
  for (const OptionUse& use : uses) {
    if (use.required && !args.Has(use.option->name)) {
      return Refuse(command, "missing --" + std::string(use.option->name) + " " + std::string(use.option->value_name));
    }
  }
  if (!operand.empty() && !args.Has(operand)) return Refuse(command, "missing " + std::string(operand));
  return args;
}

bool Args::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

void Args::Set(std::string_view name, std::string value) { values_[std::string(name)] = std::move(value); }

// A present flag yields an empty string; only an absent name throws. The reference points into the
// map, so a later Set of the same name changes what it shows.
const std::string& Args::Text(std::string_view name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) throw UsageError("missing --" + std::string(name));
  return found->second;
}

std::int32_t Args::Int(std::string_view name) const {
  // The parser checked the range against the table; int32 holds every range used.
  const Parsed<std::int64_t> value = ParseInteger(name, Text(name), INT32_MIN, INT32_MAX);
  if (!value) throw UsageError(value.reason());
  return static_cast<std::int32_t>(*value);
}

// The fallback is returned unchecked and may lie outside the option's range.
std::int32_t Args::IntOr(std::string_view name, std::int32_t fallback) const {
  return Has(name) ? Int(name) : fallback;
}

// Relies on CheckValue having tested the text: strtod would turn a non-number into 0 without a
// sign of it.
double Args::Number(std::string_view name) const { return std::strtod(Text(name).c_str(), nullptr); }

// An absent option gives an empty list, while a present one holds at least one channel, since the
// parser refuses empty text.
std::vector<std::int32_t> Args::Channels(std::string_view name) const {
  if (!Has(name)) return {};
  Parsed<std::vector<std::int32_t>> channels = ParseChannelList(name, Text(name), 0, INT32_MAX);
  if (!channels) throw UsageError(channels.reason());
  return *channels;
}

}  // namespace korvane::cli
