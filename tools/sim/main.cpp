// SPDX-License-Identifier: MIT
// korvane-sim: a bus of simulated I/O modules on a pseudo-terminal.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/args.h"
#include "korvane/lines/line_url.h"
#include "sim/network_server.h"
#include "sim/simulator.h"

namespace {

using namespace korvane::sim;
namespace cli = korvane::cli;
using cli::Option;
using cli::OptionUse;
using cli::ValueKind;

// Reads the command line, sets up the simulated bus and serves it until a stop signal or a hung-up
// line. main hands the words to the shared option reader, ParseOptions turns the result into one
// Options value, and Run acts on it. Configuration files are loaded before the other options are
// applied, and command line settings then override the files' line settings. Run blocks the
// signals first, then brings up the simulator, the state file, the link and the network server,
// and announces the device path once these are ready. A refused command line or configuration ends
// with status 2, a resource that cannot be had with status 1.
constexpr const char* Program = "korvane-sim";
constexpr int ExitCannotStart = 1;
constexpr int ExitUsage = 2;

// The options. The faults' names are those of the configuration file's
// "fault NAME" (FaultArity), which tells one of them from the others.
constexpr Option ModuleOption{"module",
                              "ADDR",
                              "add a module at ADDR with every channel at its default (repeatable, each address "
                              "once); fault options after it are about this module",
                              ValueKind::Integer,
                              INT32_MIN,
                              INT32_MAX,
                              'm'};
// The two zeros only fill the places of the range so that the short letter can follow; HelpRow and
// Integer use the range of integer options only.
constexpr Option ConfigOption{"config", "FILE", "read line, modules and faults from FILE", ValueKind::Text, 0, 0, 'c'};
constexpr Option BaudOption{
    "baud",  "N", "pace reply bytes at N baud, 10 bits a byte; 0, the default: no pacing", ValueKind::Integer, 0,
    MaxBaud, 'b'};
constexpr Option TurnaroundOption{
    "turnaround", "MS", "wait MS milliseconds before every reply", ValueKind::Integer, 0, MaxMilliseconds, 't'};
// The range starts at 0, so the later cast to an unsigned seed keeps the value. HelpRow leaves out
// the "at most" note here because the upper bound is not below INT32_MAX.
constexpr Option SeedOption{"seed", "N", "seed of the error-rate fault (default 1)", ValueKind::Integer, 0, INT64_MAX};
constexpr Option SilentOption{"silent", "", "never answer"};
constexpr Option DelayOption{"delay", "MS",           "answer MS milliseconds late, e.g. 3500", ValueKind::Integer,
                             0,       MaxMilliseconds};
// Text, because one word carries two numbers: SplitCommas takes it apart and ApplyFault judges the
// pieces.
constexpr Option ChunksOption{"chunks", "K,GAP", "send replies K bytes at a time, GAP ms apart", ValueKind::Text};
constexpr Option StrayZeroOption{"stray-zero", "", "send a 0x00 byte before each reply"};
constexpr Option GarbageOption{"garbage", "TEXT", "send TEXT before each reply (\\xNN, \\0, \\s escapes)",
                               ValueKind::Text};
constexpr Option ErrorRateOption{"error-rate", "P", "answer \"ER\" with probability P (0..1)", ValueKind::Number};
constexpr Option HangupOption{"hangup-after",     "N", "close the line after N bytes of a reply",
                              ValueKind::Integer, 0,   MaxReplyBytes};
constexpr Option FloodOption{"flood", "N",          "send N noise bytes while the host waits", ValueKind::Integer,
                             0,       MaxFloodBytes};
constexpr Option TcpOption{"tcp", "HOST:PORT",
                           "also serve the line to one TCP client at a time on HOST:PORT (raw bytes; port 0: any "
                           "free port); the URL to open is the second line on standard output",
                           ValueKind::Text};
constexpr Option Rfc2217Option{"rfc2217", "",
                               "with --tcp: speak Telnet with the COM Port Control Option (RFC 2217) instead, "
                               "acknowledging settings"};
constexpr Option LinkOption{
    "link", "PATH", "make PATH a symbolic link to the device; removed on exit", ValueKind::Text, 0, 0, 'l'};
constexpr Option StateFileOption{"state-file",
                                 "PATH",
                                 "write every module's state as JSON to PATH at start, after every output change "
                                 "and on exit",
                                 ValueKind::Text,
                                 0,
                                 0,
                                 's'};
constexpr Option VerboseOption{"verbose", "", "log frames and replies to standard error", ValueKind::Flag, 0, 0, 'v'};
constexpr Option HelpOption{"help", "", "show this help and exit", ValueKind::Flag, 0, 0, 'h'};
constexpr Option VersionOption{"version", "", "show the version and exit"};

// One table serves both the option reader (through AllUses) and the help text. An option added
// here is accepted and listed at once, but it has no effect until ApplyOptions has a branch for
// it, unless FaultArity knows its name.
struct Section {
  std::string_view title;
  // Each use points at one of the constants above. ApplyOptions, LoadConfigs and Asked tell
  // options apart by that address, not by name, so a use must point at the constant itself and not
  // at a copy.
  std::vector<OptionUse> uses;
};

// The options by section, in the order --help lists them.
const std::vector<Section>& Sections() {
  // Fault options repeat because each --module starts a new target: "--delay 10 --module 2 --delay
  // 20" sets the delay of the bus and then that of module 2.
  constexpr bool Repeatable = true;
  static const std::vector<Section> sections = {
      {"Bus and line",
       {{&ModuleOption, false, {}, Repeatable},
        {&ConfigOption, false, {}, Repeatable},
        {&BaudOption},
        {&TurnaroundOption},
        {&SeedOption}}},
      {"Faults (for the module of the last --module before them, else bus-wide)",
       {{&SilentOption, false, {}, Repeatable},
        {&DelayOption, false, {}, Repeatable},
        {&ChunksOption, false, {}, Repeatable},
        {&StrayZeroOption, false, {}, Repeatable},
        {&GarbageOption, false, {}, Repeatable},
        {&ErrorRateOption, false, {}, Repeatable},
        {&HangupOption, false, {}, Repeatable},
        {&FloodOption, false, {}, Repeatable}}},
      {"Network", {{&TcpOption}, {&Rfc2217Option}}},
      {"Output", {{&LinkOption}, {&StateFileOption}, {&VerboseOption}, {&HelpOption}, {&VersionOption}}},
  };
  return sections;
}

// Flattens the sections into the single list the option reader takes; the order stays that of the
// help.
std::vector<OptionUse> AllUses() {
  std::vector<OptionUse> uses;
  for (const Section& section : Sections()) uses.insert(uses.end(), section.uses.begin(), section.uses.end());
  return uses;
}

// "  -m, --module ADDR      add a module ...", wrapped at 78 columns.
std::string HelpRow(const Option& option) {
  // Help text starts after 25 characters, and lines are filled up to 78.
  constexpr std::size_t Column = 25;
  constexpr std::size_t Width = 78;
  std::string left = "  ";
  left += option.letter ? std::string("-") + option.letter + ", " : "    ";
  left += "--" + std::string(option.name);
  if (!option.value_name.empty()) left += " " + std::string(option.value_name);
  std::string help(option.help);
  // Only a limit worth reading is shown: --baud gets "(at most 4000000)", while --module, whose
  // range starts below zero, and --seed, whose range is huge, get nothing.
  if (option.kind == ValueKind::Integer && option.min >= 0 && option.max < INT32_MAX)
    help += " (at most " + std::to_string(option.max) + ")";

  const std::string indent(Column, ' ');
  std::string text;
  std::string line = left;
  // At least one blank must separate the option from its help. A left part of 24 characters still
  // fits beside it; one of 25 gets a line of its own and the help starts on the next.
  if (line.size() + 1 > Column) {
    text = line + "\n";
    line = indent;
  } else {
    line.resize(Column, ' ');
  }
  // Takes one word per round. After the last word, end is the size of the text, so start moves
  // past it and the loop ends.
  for (std::size_t start = 0; start < help.size();) {
    std::size_t end = help.find(' ', start);
    if (end == std::string::npos) end = help.size();
    const std::string word = help.substr(start, end - start);
    // Breaks only when the line already holds a word of help, so a word too long for any line is
    // still placed and leaves no blank line before it. With 70 characters on the line, a word of 7
    // fits (70 + 1 + 7 = 78) and one of 8 wraps.
    if (line.size() > Column && line.size() + 1 + word.size() > Width) {
      text += line + "\n";
      line = indent;
    }
    if (line.size() > Column) line += ' ';
    line += word;
    start = end + 1;
  }
  return text + line + "\n";
}

std::string Help() {
  std::string text =
      "Usage: korvane-sim [OPTION]...\n"
      "Simulates remote analog/digital I/O modules on one serial line: a\n"
      "pseudo-terminal whose device path is the first line on standard output.\n"
      "Point the library at it with KORVANE_COM<n>=<path> (or use --link).\n";
  for (const Section& section : Sections()) {
    text += "\n" + std::string(section.title) + ":\n";
    for (const OptionUse& use : section.uses) text += HelpRow(*use.option);
  }
  text +=
      "\nWithout --module or a module in FILE, there is one module at address 1.\n"
      "SIGUSR1 prints the state as one line of JSON on standard output.\n"
      "SIGINT, SIGTERM and SIGHUP stop the simulator; it exits with 0.\n"
      "Exit status: 0 after a clean stop, 1 when it cannot start, 2 for a bad\n"
      "command line or configuration file.\n"
      "\nExample:\n"
      "  korvane-sim --module 1 --module 2 --silent --link /tmp/ttyKORVANE &\n"
      "  KORVANE_COM1=/tmp/ttyKORVANE my-host-program\n";
  return text;
}

// What the command line and the files ask for together. The optional line settings stay apart from
// config until Complete, which has to know whether an option was given at all.
struct Options {
  BusConfig config;
  std::optional<std::int32_t> baud;
  std::optional<std::int64_t> turnaround;
  std::optional<std::uint64_t> seed;
  std::string link;
  std::string state_file;
  std::optional<korvane::LineUrl> tcp;
  bool rfc2217 = false;
  bool verbose = false;
};

// Puts the program's name in front, which is why UsageError prints the reason as it is while
// CannotStart adds the name itself.
cli::Refusal Refuse(const std::string& what) { return {std::string(Program) + ": " + what}; }

// The value of an integer option the reader has checked against its range.
std::int64_t Integer(const cli::Given& given) {
  return *cli::ParseInteger(given.option->name, given.value, given.option->min, given.option->max);
}

// Empty pieces are kept, so the number of arguments follows from the number of commas: "20,5"
// gives "20" and "5", "20," gives "20" and "", and an empty text gives one empty piece.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(text.substr(start, comma - start));
  parts.push_back(text.substr(start));
  return parts;
}

// Every --config file, whatever its place, so that --module and the fault
// options after it can refer to the modules the files define.
std::optional<cli::Refusal> LoadConfigs(std::span<const cli::Given> given, BusConfig& config) {
  for (const cli::Given& word : given) {
    // Other options wait for ApplyOptions, which runs after this function.
    if (word.option != &ConfigOption) continue;
    BusConfig file;
    try {
      file = LoadConfig(word.value);
    } catch (const ConfigError& e) {
      return Refuse(e.what());
    }
    for (auto& m : file.modules) {
      // Modules are moved over one by one, so this search covers the earlier files and also the
      // modules already taken from this file. The address must be compared before the move below.
      for (const auto& existing : config.modules)
        if (existing.address == m.address)
          return Refuse(word.value + ": module " + std::to_string(m.address) + " twice");
      config.modules.push_back(std::move(m));
    }
    // Checked after each file, so SelectModule can rely on starting with at most MaxModules.
    if (config.modules.size() > MaxModules) return Refuse("more than " + std::to_string(MaxModules) + " modules");
    config.faults = Faults::Merge(config.faults, file.faults);
    // Line settings and seed are replaced as a whole, so those of the last file given stand,
    // unlike modules, which add up.
    config.line = file.line;
    config.seed = file.seed;
  }
  return std::nullopt;
}

// --module ADDR: a new module, or one of a file's, which the faults after it are about.
std::optional<cli::Refusal> SelectModule(const cli::Given& word, std::set<std::int32_t>& named, BusConfig& config,
                                         std::optional<std::size_t>& current) {
  const auto address = static_cast<std::int32_t>(Integer(word));
  // Holds only addresses named on the command line. A module from a file may therefore be selected
  // once with --module, but naming it a second time is refused.
  if (!named.insert(address).second) return Refuse("--module " + word.value + " given twice");
  // The search comes before the limit check, so a module that exists can still be selected when
  // the bus is full.
  for (std::size_t i = 0; i < config.modules.size(); ++i) {
    if (config.modules[i].address == address) {
      current = i;
      return std::nullopt;
    }
  }
  // Equality is enough, as modules are added here one at a time and the files left no more than
  // the limit.
  if (config.modules.size() == MaxModules) return Refuse("more than " + std::to_string(MaxModules) + " modules");
  config.modules.push_back(ModuleConfig::Default(address));
  current = config.modules.size() - 1;
  return std::nullopt;
}

// The option must be a fault: the arity is dereferenced without a test, and ApplyOptions has
// already asked FaultArity about the name.
std::optional<cli::Refusal> ApplyFaultOption(const cli::Given& word, Faults& faults) {
  const std::string name(word.option->name);
  std::vector<std::string> args;
  // A single argument is passed on unsplit, so "--garbage a,b" keeps its comma. A fault without
  // arguments gets an empty list.
  if (*FaultArity(name) == 1)
    args.push_back(word.value);
  else if (*FaultArity(name) > 1)
    args = SplitCommas(word.value);
  try {
    ApplyFault(faults, name, args);
  } catch (const ConfigError& e) {
    // "--flood must be ...", "--chunks: chunk size must be ..."
    const std::string why = e.what();
    // A message that already starts with the fault's name only needs the dashes, so "flood must be
    // ..." becomes "--flood must be ...". Any other gets the name and a colon in front.
    return Refuse("--" + (why.rfind(name + " ", 0) == 0 ? why : name + ": " + why));
  }
  return std::nullopt;
}

// The options other than --config, in their order.
std::optional<cli::Refusal> ApplyOptions(std::span<const cli::Given> given, Options& o) {
  std::set<std::int32_t> named;
  // An index and not a pointer, because adding a module may move the vector's elements.
  std::optional<std::size_t> current;
  for (const cli::Given& word : given) {
    const Option* option = word.option;
    std::optional<cli::Refusal> refused;
    if (option == &ModuleOption)
      refused = SelectModule(word, named, o.config, current);
    else if (option == &BaudOption)
      o.baud = static_cast<std::int32_t>(Integer(word));
    else if (option == &TurnaroundOption)
      o.turnaround = Integer(word);
    else if (option == &SeedOption)
      o.seed = static_cast<std::uint64_t>(Integer(word));
    else if (option == &LinkOption)
      o.link = word.value;
    else if (option == &StateFileOption)
      o.state_file = word.value;
    else if (option == &VerboseOption)
      o.verbose = true;
    else if (option == &Rfc2217Option)
      o.rfc2217 = true;
    else if (option == &TcpOption) {
      // Receives the parser's reason, which is used only when no address comes back.
      std::string why;
      o.tcp = korvane::ParseListenAddress(word.value, &why);
      if (!o.tcp) refused = Refuse("--tcp: " + why + ": " + word.value);
    } else if (FaultArity(option->name)) {
      // Position decides the target: in "--silent --module 1 --delay 100" the silence is bus-wide
      // and the delay belongs to module 1. --config also reaches this test, is no fault, and
      // passes without effect since its file is loaded by now.
      refused = ApplyFaultOption(word, current ? o.config.modules[*current].faults : o.config.faults);
    }
    if (refused) return refused;
  }
  return std::nullopt;
}

// The defaults, and the command line's line settings over the files'.
cli::Parsed<Options> Complete(Options o) {
  // Can only be judged once all options are read, since --tcp may follow --rfc2217.
  if (o.rfc2217 && !o.tcp) return Refuse("--rfc2217 needs --tcp HOST:PORT");
  // Added after files and options, so the default module appears only when neither named one.
  // Faults given without --module are still in the bus-wide set.
  if (o.config.modules.empty()) o.config.modules.push_back(ModuleConfig::Default(1));
  // Tests presence, not value: "--baud 0" over a file with "baud 9600" turns pacing off, while
  // leaving --baud out keeps 9600.
  if (o.baud) o.config.line.baud = *o.baud;
  if (o.turnaround) o.config.line.turnaround_ms = *o.turnaround;
  if (o.seed) o.config.seed = *o.seed;
  return o;
}

cli::Parsed<Options> ParseOptions(std::span<const cli::Given> given) {
  Options o;
  // The files must come first, or a --module naming one of their modules would add a default one
  // instead of selecting it.
  if (auto refused = LoadConfigs(given, o.config)) return *refused;
  if (auto refused = ApplyOptions(given, o)) return *refused;
  return Complete(std::move(o));
}

bool Asked(std::span<const cli::Given> given, const Option& option) {
  for (const cli::Given& word : given)
    if (word.option == &option) return true;
  return false;
}

int UsageError(const std::string& reason) {
  std::cerr << reason << "\nTry '" << Program << " --help' for more information.\n";
  return ExitUsage;
}

int CannotStart(const std::string& message) {
  std::cerr << Program << ": " << message << "\n";
  return ExitCannotStart;
}

// The state file, replaced whole: written beside it, then renamed over it,
// so that a reader never sees half a state. Written from the serving thread
// and from main.
class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}

  // Empty, or why it could not be written.
  std::string Write(const std::string& text) {
    // Both threads use the same temporary name. Without the lock one could truncate or rename the
    // file while the other is still writing it.
    std::lock_guard<std::mutex> lock(mutex_);
    // In the same directory as the target, so the rename stays within one file system and can
    // replace the file in one step.
    const std::string temporary = path_ + ".tmp";
    {
      // The stream lives in its own block, so the file is closed before it is renamed.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) return "cannot write " + temporary + ": " + std::strerror(errno);
      out << text << '\n';
      // Flushing here brings out a write error, such as a full disk, before the rename, and the
      // previous state file stays in place.
      if (!out.flush()) return "cannot write " + temporary;
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
      std::string why = "cannot replace " + path_ + ": " + std::strerror(errno);
      std::remove(temporary.c_str());
      return why;
    }
    return {};
  }
  // Once running, a failed write is said and the simulator goes on.
  void Update(const std::string& text) {
    if (const std::string why = Write(text); !why.empty()) std::cerr << Program << ": " << why << "\n";
  }

 private:
  std::string path_;
  std::mutex mutex_;
};

// The symbolic link of --link: replaces a stale link, never a file, and is
// removed on exit while it is still ours.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    // The target is set only after a link was made, so without --link, or after a failed Make,
    // nothing is removed.
    if (target_.empty()) return;
    char buffer[4096];
    // readlink adds no terminating zero, so the text is built from the returned length.
    const ssize_t n = ::readlink(path_.c_str(), buffer, sizeof buffer);
    // Another process may have pointed the path elsewhere in the meantime; a link with a different
    // target is left alone.
    if (n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == target_) ::unlink(path_.c_str());
  }

  // Empty, or why `path` could not be made a link to `target`.
  std::string Make(const std::string& path, const std::string& target) {
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and fail on a dangling link, such as
    // one whose device is gone, and symlink would then fail because the path exists.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) return path + " exists and is not a symbolic link";
      ::unlink(path.c_str());
    }
    if (::symlink(target.c_str(), path.c_str()) != 0)
      return "cannot link " + path + " to " + target + ": " + std::strerror(errno);
    // Remembered only now, since these members tell the destructor that there is a link to remove.
    path_ = path;
    target_ = target;
    return {};
  }

 private:
  std::string path_;
  std::string target_;
};

// Local time of day for log lines. Nanoseconds are cut to milliseconds, so 45,600,000 ns past
// 14:03:07 gives "14:03:07.045".
std::string Timestamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                ts.tv_nsec / 1'000'000);
  return text;
}

// The signals that stop the simulator (and SIGUSR1), blocked in every thread
// and taken by sigtimedwait. A shell starts background jobs with SIGINT
// ignored, which would discard it: take it back. An ignored SIGHUP (nohup)
// stays ignored.
sigset_t TakeSignals() {
  // Run calls this before it creates the simulator or the server, because a new thread inherits
  // the signal mask of its creator. A thread started earlier could still be interrupted or killed
  // by one of these signals.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    struct sigaction old {};
    ::sigaction(s, nullptr, &old);
    // An ignored SIGHUP is also left out of the returned set, so WaitForStop does not wait for it.
    if (s == SIGHUP && old.sa_handler == SIG_IGN) continue;
    ::signal(s, SIG_DFL);
    sigaddset(&signals, s);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The change hook keeps the pointer, so the state file must outlive the simulator that gets these
// hooks. A null pointer, meaning no --state-file, leaves the hook unset.
SimulatorOptions Hooks(bool verbose, StateFile* state) {
  SimulatorOptions hooks;
  if (verbose) {
    hooks.log = [](std::string_view line) {
      // Built whole and written with one call, so that lines logged from different threads do not
      // mix.
      const std::string text = Timestamp() + " " + std::string(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
    };
  }
  if (state != nullptr) hooks.on_change = [state](const Bus& bus) { state->Update(bus.StateJson()); };
  return hooks;
}

// The device path, then the URL of --tcp: the lines a script reads.
void Announce(const Options& o, const Simulator& sim, const NetworkServer* server) {
  std::printf("%s\n", sim.device_path().c_str());
  if (server != nullptr) {
    korvane::LineUrl url = *o.tcp;
    url.scheme = o.rfc2217 ? korvane::LineUrl::Scheme::Rfc2217 : korvane::LineUrl::Scheme::Tcp;
    // The port really bound, which differs from the one asked for when that was 0.
    url.port = server->port();
    std::printf("%s\n", korvane::FormatLineUrl(url).c_str());
  }
  // Standard output to a pipe is buffered in full, so without this a script waiting for the device
  // path would not get it.
  std::fflush(stdout);
  if (o.verbose) {
    std::string addresses;
    for (const auto& m : o.config.modules) addresses += " " + std::to_string(m.address);
    std::fprintf(stderr, "%s: serving modules%s on %s, %d baud, %lld ms turnaround\n", Program, addresses.c_str(),
                 sim.device_path().c_str(), o.config.line.baud, static_cast<long long>(o.config.line.turnaround_ms));
  }
}

// Serves until a stop signal or a hung-up line; SIGUSR1 prints the state.
void WaitForStop(const sigset_t& signals, Simulator& sim, bool verbose) {
  for (;;) {
    // Waits at most 100 ms per round, so a line that hung up is noticed soon even when no signal
    // arrives.
    timespec tick{0, 100'000'000};
    const int s = sigtimedwait(&signals, nullptr, &tick);
    // Printing the state does not end the loop; the check below still follows.
    if (s == SIGUSR1) {
      std::printf("%s\n", sim.StateJson().c_str());
      std::fflush(stdout);
    } else if (s > 0) {
      if (verbose) std::fprintf(stderr, "%s: %s, stopping\n", Program, strsignal(s));
      return;
    }
    // Reached after a timeout or SIGUSR1; a stop signal has already returned.
    if (!sim.running()) {
      std::fprintf(stderr, "%s: the line was hung up, stopping\n", Program);
      return;
    }
  }
}

int Run(const Options& o) {
  const sigset_t signals = TakeSignals();
  // Declared before the simulator, whose change hook points to it. Locals are destroyed in reverse
  // order, so the state file goes after the simulator on every return path.
  std::optional<StateFile> state;
  if (!o.state_file.empty()) state.emplace(o.state_file);
  std::optional<Simulator> sim;
  try {
    sim.emplace(o.config, Hooks(o.verbose, state ? &*state : nullptr));
  } catch (const std::exception& e) {
    return CannotStart(std::string("cannot open a pseudo-terminal: ") + e.what());
  }
  // A failed first write ends the start, so a wrong path shows at once; later failures are only
  // reported by Update.
  if (state) {
    if (const std::string why = state->Write(sim->StateJson()); !why.empty())
      return CannotStart("--state-file: " + why);
  }
  // From here on, every return removes the link through its destructor, also when the network
  // server cannot start.
  Link link;
  if (!o.link.empty()) {
    if (const std::string why = link.Make(o.link, sim->device_path()); !why.empty()) return CannotStart(why);
  }
  std::optional<NetworkServer> server;
  if (o.tcp) {
    try {
      // The server opens the device by its path, as a host program would, so the simulator must
      // already exist.
      server.emplace(sim->device_path(), o.tcp->host, o.tcp->port,
                     o.rfc2217 ? NetworkServer::Mode::Rfc2217 : NetworkServer::Mode::Raw);
    } catch (const std::exception& e) {
      return CannotStart("cannot serve " + o.tcp->host + ": " + e.what());
    }
  }
  // Comes last, so that a script that has read the path finds the link and the TCP port in place.
  Announce(o, *sim, server ? &*server : nullptr);
  WaitForStop(signals, *sim, o.verbose);

  // The server goes first: it has the device open and passes client bytes to it, so the relay ends
  // before the simulator does.
  if (server) server->Stop();
  sim->Stop();
  // Read after Stop, so that the file holds the state serving ended with.
  if (state) state->Update(sim->StateJson());
  if (o.verbose) std::fprintf(stderr, "%s: final state %s\n", Program, sim->StateJson().c_str());
  return 0;
}

}  // namespace

// Help and version are answered once the words are read but before ParseOptions, so a broken
// configuration file does not get in their way. When both are asked for, help wins.
int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  const auto given = cli::ReadOptions(Program, AllUses(), words, false);
  if (!given) return UsageError(given.reason());
  if (Asked(*given, HelpOption)) {
    std::cout << Help();
    return 0;
  }
  if (Asked(*given, VersionOption)) {
    std::cout << Program << " " << KORVANE_SIM_VERSION << "\n";
    return 0;
  }
  const auto options = ParseOptions(*given);
  if (!options) return UsageError(options.reason());
  return Run(*options);
}
