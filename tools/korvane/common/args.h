// SPDX-License-Identifier: MIT
// The option parser of the tool and the simulator: each subcommand (or the
// simulator) names the options it takes from one table, the parser checks
// their syntax and ranges, and the program reads typed values back. An option
// is spelt whole ("--address 1", "--address=1", or its letter: "-m 1"); a
// prefix or a slip is refused with the option it may have meant. The parser
// does not throw: what it refuses comes back as a reason in words, which the
// tool's dispatch turns into exit status 64, the simulator into 2 and the
// gateway's configuration reader into an error naming the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::cli {

// A usage error found by a subcommand itself (scan's --from above --to, an
// empty FRAME), or an option read that its table does not make present: the
// dispatch catches it and exits 64.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why the parser refused some text: "--channel wants a whole number, not 'x'".
struct Refusal {
  std::string reason;
};

// What the parser read: a value, or the reason it refused the text.
template <typename T>
class Parsed {
 public:
  // Not explicit, so that a parser returns either as it is.
  Parsed(T value) : value_(std::move(value)) {}
  Parsed(Refusal refusal) : reason_(std::move(refusal.reason)) {}

  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  const std::string& reason() const { return reason_; }  // empty when there is a value

 private:
  std::optional<T> value_;
  std::string reason_;
};

enum class ValueKind {
  Flag,      // no value
  Integer,   // decimal, within [min, max]
  Number,    // a finite decimal number
  Channels,  // a list such as 0,1,4-7, each within [min, max]
  Text,      // anything not empty
};

struct Option {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // "N", "PATH"; empty for a flag
  std::string_view help;
  ValueKind kind = ValueKind::Flag;
  std::int64_t min = 0;
  std::int64_t max = 0;
  char letter = 0;  // the short form ("-m" for 'm'); 0 for none
};

// How one subcommand uses an option.
struct OptionUse {
  const Option* option;
  bool required = false;
  std::string_view default_text = {};  // shown in help; empty when none
  bool repeatable = false;             // else a second one is refused
};

// One word of a command line as read: an option with its value (empty for a
// flag), or an operand (option null).
struct Given {
  const Option* option = nullptr;
  std::string value;
};

// The options given on one command line, already checked against the table.
class Args {
 public:
  bool Has(std::string_view name) const;
  bool Flag(std::string_view name) const { return Has(name); }
  std::int32_t Int(std::string_view name) const;  // a required or present option
  std::int32_t IntOr(std::string_view name, std::int32_t fallback) const;
  double Number(std::string_view name) const;
  std::vector<std::int32_t> Channels(std::string_view name) const;  // empty when absent
  const std::string& Text(std::string_view name) const;

  void Set(std::string_view name, std::string value);

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Reads `words` against `uses` in the order given, each value checked against
// its option. `program` begins every reason ("korvane ain", "korvane-sim").
// With `operands`, words that are no option come back as operands and "--"
// ends the options; without, such a word is refused.
Parsed<std::vector<Given>> ReadOptions(std::string_view program, std::span<const OptionUse> uses,
                                       std::span<const std::string> words, bool operands);

// Parses `words` (the words after the subcommand's name) against `uses`.
// `command` names the subcommand in the reason of a refusal ("korvane ain:
// missing --address A"). A subcommand with an `operand` ("FRAME") takes
// exactly one word that is not an option, stored under that name; "--" ends
// the options, so an operand may start with "-".
Parsed<Args> ParseArgs(std::string_view command, std::span<const OptionUse> uses, std::span<const std::string> words,
                       std::string_view operand = {});

// The candidate nearest to `word` when it is close enough to be a slip of the
// keyboard (a letter missed, doubled, swapped or mistyped), else empty.
std::string_view Nearest(std::string_view word, std::span<const std::string_view> candidates);

// What `word` may have meant: every candidate it begins (a name cut short),
// else the nearest one; none when nothing is close.
std::vector<std::string_view> Suggestions(std::string_view word, std::span<const std::string_view> candidates);

// " (did you mean '--address'?)", " (did you mean '--config' or '--chunks'?)",
// or empty: the suggestions for `word`, each written after `lead`.
std::string DidYouMean(std::string_view word, std::span<const std::string_view> candidates,
                       std::string_view lead = "--");

// The value of `text` as an integer within [min, max]; refused with a reason
// naming `what` otherwise.
Parsed<std::int64_t> ParseInteger(std::string_view what, std::string_view text, std::int64_t min, std::int64_t max);
// A comma-separated list of channels and ranges ("0,1,4-7"), in the order given.
Parsed<std::vector<std::int32_t>> ParseChannelList(std::string_view what, std::string_view text, std::int64_t min,
                                                   std::int64_t max);
// The list as ParseChannelList reads it: "0-3,5" for 0, 1, 2, 3, 5 (runs of
// consecutive channels as ranges, in the order given).
std::string ChannelListText(std::span<const std::int32_t> channels);

}  // namespace korvane::cli
