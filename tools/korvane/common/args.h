// The tool's option parser: each subcommand names the options it takes from
// one table, the parser checks their syntax and ranges, and the subcommand
// reads typed values back. Usage errors are thrown as UsageError and become
// exit status 64.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
};

// How one subcommand uses an option.
struct OptionUse {
  const Option* option;
  bool required = false;
  std::string_view default_text = {};  // shown in help; empty when none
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

// Parses `words` (the words after the subcommand's name) against `uses`.
// `command` names the subcommand in error messages. A subcommand with an
// `operand` ("FRAME") takes exactly one word that is not an option, stored
// under that name; "--" ends the options, so an operand may start with "-".
Args ParseArgs(std::string_view command, std::span<const OptionUse> uses, std::span<const std::string> words,
               std::string_view operand = {});

// The candidate nearest to `word` when it is close enough to be a slip of the
// keyboard (a letter missed, doubled, swapped or mistyped), else empty.
std::string_view Nearest(std::string_view word, std::span<const std::string_view> candidates);

// The value of `text` as an integer within [min, max]; throws UsageError
// naming `what` otherwise.
std::int64_t ParseInteger(std::string_view what, std::string_view text, std::int64_t min, std::int64_t max);
// A comma-separated list of channels and ranges ("0,1,4-7"), in the order given.
std::vector<std::int32_t> ParseChannelList(std::string_view what, std::string_view text, std::int64_t min,
                                           std::int64_t max);

}  // namespace korvane::cli
