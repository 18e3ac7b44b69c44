// SPDX-License-Identifier: MIT
#include "sim/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

namespace korvane::sim {

namespace {

using Words = std::vector<std::string>;

// "\r" counts as a blank, so files with CRLF line ends read the same. "#" starts a comment where a
// word would begin; inside a word, as in "a#b", it is an ordinary character.
Words SplitWords(std::string_view line) {
  Words words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

template <class T>
T Number(const std::string& word, const char* what) {
  T value{};
  const char* begin = word.data();
  const char* end = word.data() + word.size();
  int base = 10;
  // The length test leaves a bare "0x" to the decimal reading, which stops at the x and is
  // refused.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  std::from_chars_result r{};
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(begin, end, value);
  } else {
    r = std::from_chars(begin, end, value, base);
  }
  if (word.empty() || r.ec != std::errc() || r.ptr != end)
    throw ConfigError(0, std::string(what) + ": not a number: " + word);
  return value;
}

// A whole number within [min, max], in the words of the tool's option parser.
template <class T>
T Bounded(const std::string& word, const char* what, std::int64_t min, std::int64_t max) {
  // Parsed as int64 whatever T is, so a negative or oversized value is reported as out of range
  // and not wrapped by the cast. The bounds given must themselves fit T.
  const auto value = Number<std::int64_t>(word, what);
  if (value < min || value > max)
    throw ConfigError(0, std::string(what) + " must be between " + std::to_string(min) + " and " + std::to_string(max) +
                             ", not " + word);
  return static_cast<T>(value);
}

std::int64_t Milliseconds(const std::string& word, const char* what, std::int64_t min = 0) {
  return Bounded<std::int64_t>(word, what, min, MaxMilliseconds);
}

bool OnOff(const std::string& word) {
  if (word == "1" || word == "on") return true;
  if (word == "0" || word == "off") return false;
  throw ConfigError(0, "expected on or off, not " + word);
}

// Counts the words after the statement's name, so `w` must not be empty; ParseConfig skips empty
// lines before it gets here.
void Arity(const Words& w, std::size_t from, std::size_t to) {
  std::size_t args = w.size() - 1;
  if (args < from || args > to)
    throw ConfigError(
        0, w[0] + " takes " + std::to_string(from) + (from == to ? "" : " to " + std::to_string(to)) + " arguments");
}

// ai CH fixed N | ramp LOW HIGH PERIOD_MS | sine CENTRE AMPLITUDE PERIOD_MS | noise CENTRE AMPLITUDE [SEED]
Signal ParseSignal(const Words& w) {
  // Needs at least three words, which ApplyModuleStatement checks. A known kind with the wrong
  // number of arguments matches none of the lines below and ends at the general message.
  const std::string& kind = w[2];
  auto arg = [&](std::size_t i) { return Number<std::int32_t>(w[i], kind.c_str()); };
  if (kind == "fixed" && w.size() == 4) return Signal::Fixed(arg(3));
  // The period starts at 1 because a ramp or sine with no length has no meaning; Sample would
  // treat 0 as 1 ms.
  if (kind == "ramp" && w.size() == 6) return Signal::Ramp(arg(3), arg(4), Milliseconds(w[5], "period", 1));
  if (kind == "sine" && w.size() == 6) return Signal::Sine(arg(3), arg(4), Milliseconds(w[5], "period", 1));
  if (kind == "noise" && (w.size() == 5 || w.size() == 6))
    return Signal::Noise(arg(3), arg(4), w.size() == 6 ? Number<std::uint64_t>(w[5], "seed") : 1);
  throw ConfigError(
      0, "ai: expected fixed N, ramp LOW HIGH MS, sine CENTRE AMPLITUDE MS or noise CENTRE AMPLITUDE [SEED]");
}

// di CH on|off | di CH toggle MS [on|off]
DigitalSignal ParseDigital(const Words& w) {
  // Without a fifth word the input starts off. OnOff runs only when that word is there, so w[4] is
  // not read past the end.
  if (w[2] == "toggle" && (w.size() == 4 || w.size() == 5))
    return DigitalSignal::Toggle(Milliseconds(w[3], "toggle", 1), w.size() == 5 && OnOff(w[4]));
  if (w.size() == 3) return DigitalSignal::Fixed(OnOff(w[2]));
  throw ConfigError(0, w[0] + ": expected on, off or toggle MS [on|off]");
}

// Returns a complete new WordInput, so a second "word4" line without a format goes back to decimal
// and does not keep the earlier format. The value is not limited here; the bits that do not fit
// are masked off when it is sent.
WordInput ParseWord(const Words& w) {
  Arity(w, 1, 2);
  WordInput word;
  word.value = Number<std::uint32_t>(w[1], w[0].c_str());
  if (w.size() == 3) {
    if (w[2] == "dec")
      word.format = WordFormat::Decimal;
    else if (w[2] == "$")
      word.format = WordFormat::DollarHex;
    else if (w[2] == "0x")
      word.format = WordFormat::ZeroXHex;
    else
      throw ConfigError(0, w[0] + ": format is dec, $ or 0x");
  }
  return word;
}

// Returns a reference into the vector for the caller to assign to at once; a later resize could
// leave it dangling. The count is the current one, so "ai-channels 12" has to come before "ai 10
// ...", as a default module has eight analog inputs.
template <class T>
T& Channel(std::vector<T>& channels, const Words& w) {
  auto ch = Number<std::size_t>(w[1], "channel");
  if (ch >= channels.size()) throw ConfigError(0, w[0] + ": no channel " + w[1] + " (see " + w[0] + "-channels)");
  return channels[ch];
}

// Growing adds default elements (analog inputs fixed at 0, digital ones off); shrinking drops the
// highest channels with their settings. Going below eight analog inputs makes the module answer
// "ER" to 'L'.
template <class T>
void Resize(std::vector<T>& channels, const Words& w, std::size_t max) {
  Arity(w, 1, 1);
  auto n = Number<std::size_t>(w[1], w[0].c_str());
  if (n > max) throw ConfigError(0, w[0] + ": at most " + std::to_string(max));
  channels.resize(n);
}

void ApplyModuleStatement(ModuleConfig& m, const Words& w) {
  const std::string& key = w[0];
  if (key == "ai") {
    if (w.size() < 3) throw ConfigError(0, "ai CH KIND ARGS...");
    Channel(m.analog_inputs, w) = ParseSignal(w);
  } else if (key == "di" || key == "ext") {
    if (w.size() < 3) throw ConfigError(0, key + " CH on|off|toggle MS");
    // ParseDigital returns a whole signal, so each line replaces what the channel had before. If
    // it throws, the channel is untouched.
    Channel(key == "di" ? m.digital_inputs : m.extended_inputs, w) = ParseDigital(w);
  } else if (key == "ai-channels") {
    Resize(m.analog_inputs, w, 1000);
  } else if (key == "di-channels") {
    Resize(m.digital_inputs, w, 1000);
  } else if (key == "ext-channels") {
    Resize(m.extended_inputs, w, 1000);
  } else if (key == "ao-channels" || key == "do-channels") {
    Arity(w, 1, 1);
    std::size_t max = key == "ao-channels" ? MaxAnalogOutputs : MaxDigitalOutputs;
    auto n = Number<std::size_t>(w[1], key.c_str());
    // Refused here with a message, where the Module constructor would quietly clamp the count.
    if (n > max) throw ConfigError(0, key + ": at most " + std::to_string(max));
    (key == "ao-channels" ? m.analog_outputs : m.digital_outputs) = n;
  } else if (key == "word4") {
    m.word4 = ParseWord(w);
  } else if (key == "word16") {
    m.word16 = ParseWord(w);
  } else if (key == "fault") {
    if (w.size() < 2) throw ConfigError(0, "fault NAME ARGS...");
    // The range starts at the third word, so the check for two words above has to come first. A
    // fault without arguments passes an empty list, and ApplyFault checks the number.
    ApplyFault(m.faults, w[1], Words(w.begin() + 2, w.end()));
  } else {
    throw ConfigError(0, "unknown statement in a module: " + key);
  }
}

// Reached only before the first "module" line: from then on ParseConfig sends each other statement
// to a module, and there is no way back to the bus.
void ApplyBusStatement(BusConfig& bus, const Words& w) {
  const std::string& key = w[0];
  if (key == "baud") {
    Arity(w, 1, 1);
    bus.line.baud = Bounded<std::int32_t>(w[1], "baud", 0, MaxBaud);
  } else if (key == "turnaround") {
    Arity(w, 1, 1);
    bus.line.turnaround_ms = Milliseconds(w[1], "turnaround");
  } else if (key == "seed") {
    Arity(w, 1, 1);
    bus.seed = Number<std::uint64_t>(w[1], "seed");
  } else if (key == "fault") {
    if (w.size() < 2) throw ConfigError(0, "fault NAME ARGS...");
    ApplyFault(bus.faults, w[1], Words(w.begin() + 2, w.end()));
  } else {
    throw ConfigError(0, "unknown statement: " + key + " (module statements come after \"module ADDR\")");
  }
}

}  // namespace

// The list of known faults. ApplyFault relies on it for both the name and the argument count, so a
// name added here also needs a branch there, or it would be accepted and do nothing.
std::optional<std::size_t> FaultArity(std::string_view name) {
  if (name == "silent" || name == "stray-zero") return 0;
  if (name == "delay" || name == "garbage" || name == "error-rate" || name == "hangup-after" || name == "flood")
    return 1;
  if (name == "chunks") return 2;
  return std::nullopt;
}

void ApplyFault(Faults& f, std::string_view name, const std::vector<std::string>& args) {
  auto arity = FaultArity(name);
  std::string n(name);
  if (!arity) throw ConfigError(0, "unknown fault: " + n);
  // The exact count is checked once here, which is what makes args[0] and args[1] below valid to
  // read.
  if (args.size() != *arity) throw ConfigError(0, "fault " + n + " takes " + std::to_string(*arity) + " arguments");
  if (name == "silent") {
    f.silent = true;
  } else if (name == "stray-zero") {
    f.stray_zero = true;
  } else if (name == "delay") {
    f.delay_ms = Milliseconds(args[0], "delay");
  } else if (name == "garbage") {
    // Words are split at blanks before this, so a space in the garbage is written "\s" and a
    // leading "#" as "\x23".
    f.garbage = DecodeEscapes(args[0]);
  } else if (name == "error-rate") {
    f.error_rate = Number<double>(args[0], "error-rate");
    // Written as a negated range so that NaN, which from_chars accepts as "nan", is refused as
    // well: comparisons with NaN are false.
    if (!(f.error_rate >= 0.0 && f.error_rate <= 1.0))
      throw ConfigError(0, "error-rate must be between 0 and 1, not " + args[0]);
  } else if (name == "hangup-after") {
    // 0 is allowed and means that the line closes before the first reply byte; that differs from
    // leaving the optional unset.
    f.hangup_after = Bounded<std::size_t>(args[0], "hangup-after", 0, MaxReplyBytes);
  } else if (name == "flood") {
    f.flood_bytes = Bounded<std::size_t>(args[0], "flood", 0, MaxFloodBytes);
  } else if (name == "chunks") {
    // The size starts at 1 because 0 in chunk_bytes means that chunking is off.
    f.chunk_bytes = Bounded<std::size_t>(args[0], "chunk size", 1, MaxReplyBytes);
    f.chunk_gap_ms = Milliseconds(args[1], "chunk gap");
  }
}

// Does not fail: an unknown escape, or a backslash at the very end, is kept as written. "\0" takes
// one digit, so "\012" is a zero byte followed by "12".
std::string DecodeEscapes(std::string_view text) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char e = text[++i];
    switch (e) {
      case '0':
        out.push_back('\0');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 's':
        out.push_back(' ');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x':
        // Here i is the index of the "x", so both hex digits must lie at i + 1 and i + 2. "\x41"
        // gives "A"; "\x4G" falls through to the default, which keeps "\x", and the "4G" follows
        // as ordinary text.
        if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
          out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

BusConfig ParseConfig(std::string_view text) {
  BusConfig bus;
  // The module that statements currently apply to; null until the first "module" line.
  ModuleConfig* current = nullptr;
  std::size_t number = 0;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // Counted before empty lines are skipped, so the number in an error matches the line in an
    // editor.
    ++number;
    Words w = SplitWords(line);
    if (w.empty()) continue;
    try {
      if (w[0] == "module") {
        Arity(w, 1, 1);
        auto address = Number<std::int32_t>(w[1], "address");
        // Without this check the second definition would replace the first when the Bus is built,
        // with no message.
        for (const auto& m : bus.modules)
          if (m.address == address) throw ConfigError(0, "module " + w[1] + " is already defined");
        if (bus.modules.size() == MaxModules)
          throw ConfigError(0, "more than " + std::to_string(MaxModules) + " modules");
        bus.modules.push_back(ModuleConfig::Default(address));
        // Taken again after each push_back, which may move the vector's elements and leave the old
        // pointer dangling.
        current = &bus.modules.back();
      } else if (current) {
        ApplyModuleStatement(*current, w);
      } else {
        ApplyBusStatement(bus, w);
      }
    } catch (const ConfigError& e) {
      throw ConfigError(number, e.message());
    }
  }
  return bus;
}

// Read failures are collected in `failure` and thrown after the close, so the descriptor is
// released on those paths too.
BusConfig LoadConfig(const std::string& path) {
  // O_NOCTTY keeps a path that names a terminal from becoming the process's controlling terminal;
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw ConfigError(0, "cannot read " + path + ": " + std::strerror(errno));
  std::string text;
  std::string failure;
  struct stat st {};
  // A directory can be opened for reading and fails only at read, so it is caught here with a
  // clearer message. If fstat itself fails, the read below decides.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) failure = "cannot read " + path + ": it is a directory";
  // One byte past the limit tells a file that is too long from one that fits.
  char buffer[65536];
  while (failure.empty()) {
    // Stays above zero while the loop runs, because passing the limit sets `failure` and ends it.
    // A room of 0 would make read return 0, which looks like the end of the file.
    const std::size_t room = std::min(sizeof buffer, MaxConfigBytes + 1 - text.size());
    const ssize_t n = ::read(fd, buffer, room);
    // A signal interrupted the read before any data arrived, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "cannot read " + path + ": " + std::strerror(errno);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > MaxConfigBytes)
      failure = path + ": more than " + std::to_string(MaxConfigBytes) + " bytes, more than a configuration holds";
  }
  ::close(fd);
  if (!failure.empty()) throw ConfigError(0, failure);
  try {
    return ParseConfig(text);
  } catch (const ConfigError& e) {
    // Adds the path, which ParseConfig does not know, and keeps the line number it set.
    throw ConfigError(e.line(), e.message(), path);
  }
}

}  // namespace korvane::sim
