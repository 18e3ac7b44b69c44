// SPDX-License-Identifier: MIT
#include "commands/scan_config.h"

#include <algorithm>
#include <cstdio>

#include "common/args.h"
#include "korvane/status.h"
#include "korvane/transaction.h"

namespace korvane::cli {
namespace {

// Every read of the configuration is made this often: a starting point that
// a line at 9600 baud keeps up with for dozens of modules.
constexpr std::string_view ReadEvery = "every 1s";
// The line's name: one topic level, which the user renames to where it runs.
constexpr std::string_view LineName = "line1";
// A module that answers only late gets a line timeout of this many times its
// reply time, so that a reply a little slower than the scan's still arrives.
constexpr std::uint32_t LateMargin = 2;
// The longest line timeout the gateway takes, ms.
constexpr std::uint32_t GatewayTimeoutMaxMs = 60000;

// These two end the whole survey instead of counting as one read's result, so SurveyModule returns
// before recording them and they do not reach the configuration's comments through it.
bool Fatal(std::int32_t status) { return status == StatusPortNotOpen || status == StatusOutOfMemory; }

// "module error (it answered ER)": the status in words and what it means here.
std::string Why(std::int32_t status, std::uint32_t deadline_ms) {
  std::string words(korvane::StatusText(status));
  switch (status) {
    case StatusModuleError:
      return words + " (it answered ER)";
    case StatusNoReply:
      return words + " (none within " + std::to_string(deadline_ms) + " ms)";
    case StatusBadReply:
      return words + " (one korvane could not read)";
    default:
      return words;
  }
}

std::string Key(korvane::Op op) { return std::string(korvane::OperationOf(op).key); }

// The module's read entries, and a line per read that did not answer (runs
// of analog channels with one status as one line).
struct ModuleText {
  std::vector<std::string> reads;
  std::vector<std::pair<std::string, std::string>> silent;  // what, why
};

// Relies on the order SurveyModule leaves in `tries`: ADIn channels ascending and next to each
// other, ahead of the digital reads. Answering channels are gathered into one entry even across
// gaps, while silent ones are split by status. If 0, 1 and 5-7 answer, 2 and 3 give no reply and 4
// gives a bad one, the result is one ain entry for 0, 1, 5, 6 and 7, and two silent rows, for 2-3
// and for 4.
ModuleText Describe(const ModuleSurvey& module) {
  ModuleText text;
  std::vector<std::int32_t> ain;
  for (std::size_t i = 0; i < module.tries.size(); ++i) {
    const ReadTry& t = module.tries[i];
    if (t.op == korvane::Op::ADIn) {
      if (t.status == StatusOk) {
        ain.push_back(t.channel);
        continue;
      }
      std::vector<std::int32_t> run{t.channel};
      while (i + 1 < module.tries.size() && module.tries[i + 1].op == korvane::Op::ADIn &&
             module.tries[i + 1].status == t.status && module.tries[i + 1].channel == run.back() + 1) {
        // Advancing `i` here consumes the try, so the outer loop goes on with the first one after
        // the run and no channel is listed twice.
        run.push_back(module.tries[++i].channel);
      }
      text.silent.emplace_back("ain " + ChannelListText(run), Why(t.status, module.deadline_ms));
      continue;
    }
    // Module-wide reads carry channel -1, which must not appear in the text.
    const bool takes_channel = korvane::OperationOf(t.op).takes_channel;
    const std::string what = Key(t.op) + (takes_channel ? " " + std::to_string(t.channel) : "");
    if (t.status != StatusOk) {
      text.silent.emplace_back(what, Why(t.status, module.deadline_ms));
      continue;
    }
    // The analog channels go first, where AD8In's entry would be.
    if (!ain.empty()) {
      text.reads.push_back("ain " + ChannelListText(ain) + " " + std::string(ReadEvery));
      ain.clear();
    }
    text.reads.push_back(what + " " + std::string(ReadEvery));
  }
  // Still pending when no digital read answered, since only an answered one writes the analog
  // entry inside the loop.
  if (!ain.empty()) text.reads.push_back("ain " + ChannelListText(ain) + " " + std::string(ReadEvery));
  return text;
}

// `text` padded to `width` columns, for the comments' table.
std::string Padded(std::string text, std::size_t width) {
  // Longer text is kept whole, not cut, so an overlong cell only pushes what follows to the right.
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// A key and its value, and a comment in the column the documents use.
std::string Entry(const std::string& assignment, std::string_view comment = {}) {
  constexpr std::size_t CommentColumn = 31;
  if (comment.empty()) return assignment + "\n";
  return Padded(assignment, CommentColumn - 1) + " # " + std::string(comment) + "\n";
}

}  // namespace

bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only begin overlong forms, and 80-BF are continuation bytes, so none of them
    // may lead a character.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end when the last
    // character is cut short.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    const std::uint32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    // The byte patterns alone let these through: E0 80 AF decodes to 0x2F, below the 0x800 a
    // three-byte form needs, and ED A0 80 to the surrogate 0xD800.
    if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

std::string TomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
        // be escaped one by one, breaking multi-byte characters that should pass through
        // unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

SurveyOutcome SurveyModule(korvane::Port& port, Io& io, ModuleSurvey& module) {
  SurveyOutcome outcome;
  module.tries.clear();
  // The caller fills in `deadline_ms` beforehand; the port keeps this deadline after the survey
  // returns.
  port.set_reply_deadline_ms(module.deadline_ms);
  // False means the survey is over, and `outcome` says whether by a stop or a fatal status. A read
  // that merely failed returns true, because its silence is itself a result to record.
  auto attempt = [&](korvane::Op op, std::int32_t channel) {
    if (io.StopRequested()) {
      outcome.interrupted = true;
      return false;
    }
    // A channel of -1 is passed to the operation as 0, but the recorded try keeps the -1.
    const korvane::OpResult result =
        korvane::Perform(port, korvane::OperationOf(op), {module.address, std::max(channel, 0), 0.0f, 0});
    if (Fatal(result.status)) {
      outcome.fatal_status = result.status;
      return false;
    }
    module.tries.push_back({op, channel, result.status});
    return true;
  };
  if (!attempt(korvane::Op::AD8In, -1)) return outcome;
  // `back()` is the AD8In try, since a true return means it was just recorded. Only when it failed
  // are the channels asked singly, to find those that do answer.
  if (module.tries.back().status != StatusOk) {
    for (std::int32_t channel = 0; channel < 8; ++channel) {
      if (!attempt(korvane::Op::ADIn, channel)) return outcome;
    }
  }
  for (const auto& [op, channel] : {std::pair{korvane::Op::DigIn, 0}, std::pair{korvane::Op::DigInExt, 0},
                                    std::pair{korvane::Op::Dig4In, -1}, std::pair{korvane::Op::Dig16In, -1}}) {
    if (!attempt(op, channel)) return outcome;
  }
  return outcome;
}

// With a probe time of 300 ms and a late module that took 730 ms, 500 is raised to 1460 and
// rounded up to 1500. Modules that are not late have no influence.
std::uint32_t LineTimeoutMs(std::uint32_t probe_ms, const std::vector<ModuleSurvey>& modules) {
  std::uint64_t timeout_ms = std::max(GatewayTimeoutMs, probe_ms);
  for (const ModuleSurvey& module : modules) {
    // Doubled in 64 bits, as a large reply time could overflow 32 before the limit is applied.
    if (module.late) timeout_ms = std::max<std::uint64_t>(timeout_ms, std::uint64_t{module.reply_ms} * LateMargin);
  }
  // The limit is itself a multiple of 100, so capping after rounding keeps whole tenths of a
  // second.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(GatewayTimeoutMaxMs, (timeout_ms + 99) / 100 * 100));
}

std::optional<std::string> StartingConfig(const ScannedLine& line, const std::vector<ModuleSurvey>& modules,
                                          std::string* why) {
  // Checked up front because TomlString copies bytes from 0x80 up as they are.
  if (!IsUtf8(line.device)) {
    *why = "the device's name is not UTF-8, which a TOML file cannot hold";
    return std::nullopt;
  }
  if (!IsUtf8(line.broker_host)) {
    *why = "the broker's host is not UTF-8, which a TOML file cannot hold";
    return std::nullopt;
  }
  // The modules' part is built first, since only then is it known whether anything can be polled.
  // `why` is written only when nullopt is returned.
  std::string body;
  std::size_t polled = 0;
  for (const ModuleSurvey& module : modules) {
    const std::string name = "module " + std::to_string(module.address);
    body += "\n";
    // Such a module leaves just a comment and does not count as polled.
    if (module.address < GatewayAddressMin || module.address > GatewayAddressMax) {
      body += "# " + name + " answered the scan, but the gateway polls addresses " + std::to_string(GatewayAddressMin) +
              "-" + std::to_string(GatewayAddressMax) + " only.\n";
      continue;
    }
    const ModuleText text = Describe(module);
    std::string notes;
    if (module.late) {
      notes += "# " + name + " answers only late (after " + std::to_string(module.reply_ms) +
               " ms): the line's timeout is set above that.\n";
    }
    if (text.reads.empty()) {
      notes += "# " + name + " answered the scan but none of the reads, so it is left out:\n";
    } else if (text.silent.empty()) {
      notes += "# " + name + " answered every read tried.\n";
    } else {
      notes += "# " + name + ": what did not answer:\n";
    }
    std::size_t width = 0;
    for (const auto& [what, reason] : text.silent) width = std::max(width, what.size());
    for (const auto& [what, reason] : text.silent) notes += "#   " + Padded(what, width) + "  " + reason + "\n";
    body += notes;
    // The notes are already in `body`, so the module is still explained, but it gets no table.
    if (text.reads.empty()) continue;
    ++polled;
    std::string reads;
    for (const std::string& read : text.reads) reads += (reads.empty() ? "" : ", ") + TomlString(read);
    body += "[[line.module]]\n";
    body += Entry("address = " + std::to_string(module.address));
    body += Entry("read = [" + reads + "]");
    body += Entry("outputs = false", "true, or a list such as [\"dout 0-3\"]: what .../set may set");
  }
  if (polled == 0) {
    *why = "no module the gateway can poll answered a read";
    return std::nullopt;
  }

  std::string config =
      "# A starting configuration of korvane serve, written by korvane scan\n"
      "# --write-config from the modules that answered at addresses " +
      std::to_string(line.from) + "-" + std::to_string(line.to) +
      ".\n"
      "# Each module polls, every second, the reads that answered when each was\n"
      "# tried once (din and dinx on channel 0 only: add the channels a module\n"
      "# has). Outputs are off. Check it with korvane serve --config FILE --check;\n"
      "# docs/gateway.md, \"Configuration\", has every key.\n"
      "\n"
      "[broker]\n";
  config += Entry("host = " + TomlString(line.broker_host), "the MQTT broker");
  config += Entry("port = " + std::to_string(line.broker_port));
  config += "\n[[line]]\n";
  config +=
      Entry("name = " + TomlString(LineName), "the topic level: korvane/" + std::string(LineName) + "/ADDRESS/...");
  config += Entry("device = " + TomlString(line.device));
  config += Entry("baud = " + std::to_string(line.baud));
  // Taken from `line`, not worked out from `modules` here, so the caller must have set it to the
  // timeout the reads were tried with.
  config += Entry("timeout = " + std::to_string(line.line_timeout_ms), "longest wait for a reply, ms");
  // The module tables must follow the line's last key: TOML assigns a key to the latest table
  // header, so a line key written after [[line.module]] would belong to that module.
  return config + body;
}

}  // namespace korvane::cli
