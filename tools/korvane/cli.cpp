// SPDX-License-Identifier: MIT
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/subcommands.h"
#include "common/commands.h"
#include "common/options.h"
#include "common/report.h"
#include "common/version.h"
#include "korvane/operations.h"
#ifdef KORVANE_HAVE_SERVE
#include "gateway/serve.h"
#endif

namespace korvane::cli {
namespace {

// Every exit status of the tool; each subcommand's help lists its own.
const std::vector<ExitCode> AllExitCodes = {
    {ExitOk, "success"},
    {ExitBadReply, "the module sent a reply korvane could not read"},
    {ExitCannotOpen, "the port could not be opened (or is not a serial device)"},
    {ExitModuleError, "the module reported an error (\"ER\")"},
    {ExitNoReply, "no reply within the timeout (scan: no module answered)"},
    {ExitOutOfMemory, "out of memory"},
    {ExitUsage, "usage error"},
    {ExitOsError, "serve: a thread could not be started"},
    {ExitCannotWrite, "the output could not be written (a closed pipe, a full disk; watch: or its CSV file)"},
    {ExitConfig, "serve: the configuration file is wrong"},
    {ExitInterrupted, "scan, watch: stopped with Ctrl-C"},
};

// The statuses a single exchange can end with, shared by the channel commands and `send`.
// BuildCommands copies this vector into each entry, so the first call of Commands() has to come
// after this file's globals are initialised; an empty list would make CommandHelp fall back to
// AllExitCodes.
const std::vector<ExitCode> ExchangeExitCodes = {
    {ExitOk, "success"},
    {ExitBadReply, "the module sent a reply korvane could not read"},
    {ExitCannotOpen, "the port could not be opened (or is not a serial device)"},
    {ExitModuleError, "the module reported an error (\"ER\")"},
    {ExitNoReply, "no reply within the timeout"},
    {ExitOutOfMemory, "out of memory"},
    {ExitUsage, "usage error (nothing was sent)"},
    {ExitCannotWrite, "the output could not be written (a closed pipe, a full disk)"},
};

// Rows keep the order of the table; nothing is sorted here, so a new code shows up in help where
// it stands in its vector.
std::string ExitStatusHelp(const std::vector<ExitCode>& codes) {
  std::string text = "Exit status:\n";
  for (const auto& [code, meaning] : codes) {
    // snprintf cuts a row that does not fit instead of overrunning it. The code column takes 6
    // bytes, the newline and the terminator 2 more, which leaves 152 for the meaning; a longer one
    // loses its end and its line break.
    char row[160];
    // The std::string copy gives %s a terminated string and lives until the call returns. With
    // three columns for the code, 0 prints as "  0   success", the same layout HelpHelp has typed
    // in by hand.
    std::snprintf(row, sizeof row, "  %-3d %s\n", code, std::string(meaning).c_str());
    text += row;
  }
  return text;
}

// Puts a command's own options ahead of the shared ones, which is the order CommandHelp lists them
// in. Both vectors are taken by value, so BuildCommands can pass the same `connection` again and
// again. Duplicates are not removed: an option given in both would be listed twice.
std::vector<OptionUse> With(std::vector<OptionUse> own, std::vector<OptionUse> shared) {
  own.insert(own.end(), shared.begin(), shared.end());
  return own;
}

// The entry points at the Option itself, and `true` marks it as required: Synopsis then puts it in
// the usage line and CommandHelp adds "(required)".
const OptionUse AddressUse{&AddressOption, true};
// For the commands that read and accept several channels. RunOperation treats the text as a list
// as soon as it holds a comma or a dash, so "0-3,7" gives five exchanges and "3" gives one.
// Commands that set an output use single-channel options instead.
const OptionUse ChannelListUse{&ChannelListOption, true};
// The "0" is what help prints as "(default 0)". RunOperation passes its own 0 to IntOr when the
// option is absent, so the two have to change together.
const OptionUse RetriesUse{&RetriesOption, false, "0"};

// A channel command's name: its operation's key in the core's table.
std::string_view Key(korvane::Op op) { return korvane::OperationOf(op).key; }

// A channel command's description, "{frame}" standing for its operation's
// frame as the core's table shows it ("#<A>A<C>$").
std::string Describe(korvane::Op op, std::string_view text) {
  std::string description(text);
  // The table's shape holds only the part between the address and the closing "$"; the shape
  // "A<C>" becomes "#<A>A<C>$".
  const std::string frame = "#<A>" + std::string(korvane::OperationOf(op).shape) + "$";
  const std::size_t at = description.find("{frame}");
  // Replaces the first placeholder only; 7 is the length of "{frame}". A text without one comes
  // back unchanged, and a second frame, as in the digital output's description, has to be written
  // out.
  if (at != std::string::npos) description.replace(at, 7, frame);
  return description;
}

// Builds the command table. Entries are positional: name, summary, description, options, examples,
// handler, whether a port is needed, operand, exit codes. Their order is the order of the general
// help. The channel commands take their names from the operation table through Key, the same key
// their handlers report as "command" in JSON.
std::vector<Subcommand> BuildCommands() {
  // One list with the usual 3000 ms timeout, copied into the entries that talk to a module. `scan`
  // asks for its own with 100 ms, because silent addresses use up the whole wait: 256 of them take
  // about 26 s at 100 ms but almost 13 minutes at 3000 ms.
  const std::vector<OptionUse> connection = ConnectionOptions();
  std::vector<Subcommand> commands = {
      {Key(korvane::Op::ADIn),
       "read analog inputs",
       Describe(korvane::Op::ADIn,
                "Reads one analog input of a module (frame {frame}) and prints its value; a list of channels (0-3,7) "
                "makes one exchange and prints one line (with --json, one element of an array) each."),
       With(
           {AddressUse, ChannelListUse, RetriesUse, {&ScaleOption}, {&OffsetOption}, {&UnitOption}, {&PrecisionOption}},
           connection),
       {"korvane ain --port 2 --address 1 --channel 3",
        "korvane ain --port 2 --address 1 --channel 0 --scale 0.025 --offset -50 --unit °C --precision 1",
        "korvane ain --device /dev/ttyUSB0 --address 1 --channel 0 --json",
        "korvane ain --port 1 --address 1 --channel 0-3,7 --retries 2"},
       RunAin,
       true,
       {},
       ExchangeExitCodes},
      {Key(korvane::Op::AD8In),
       "read all eight analog inputs at once",
       Describe(korvane::Op::AD8In,
                "Reads the eight analog inputs of a module in one exchange (frame {frame}) and prints one line per "
                "channel."),
       With({AddressUse, RetriesUse}, connection),
       {"korvane ain8 --port 1 --address 4"},
       RunAin8,
       true,
       {},
       ExchangeExitCodes},
      {Key(korvane::Op::DAOut),
       "set an analog output",
       Describe(
           korvane::Op::DAOut,
           "Sets one analog output of a module (frame {frame}). The value is rounded half to even and sent as "
           "at least four digits. The frame has one digit for the channel, so channels 0-9 only; anything else is "
           "refused before a byte is sent, and so is a value that does not fit 32 bits after rounding (it would go out "
           "clamped)."),
       With({AddressUse, {&AoutChannelOption, true}, {&ValueOption, true}, RetriesUse}, connection),
       {"korvane aout --device /dev/pts/5 --address 2 --channel 0 --value 47"},
       RunAout,
       true,
       {},
       ExchangeExitCodes},
      {Key(korvane::Op::DigIn),
       "read digital inputs",
       Describe(korvane::Op::DigIn,
                "Reads one digital input of a module (frame {frame}) and prints its state, 0 or 1; a list of channels "
                "makes one exchange and prints one line (with --json, one element of an array) each."),
       With({AddressUse, ChannelListUse, RetriesUse}, connection),
       {"korvane din --port 1 --address 7 --channel 2", "korvane din --port 1 --address 7 --channel 0-3 --json"},
       RunDin,
       true,
       {},
       ExchangeExitCodes},
      {Key(korvane::Op::DigInExt),
       "read extended digital inputs",
       Describe(korvane::Op::DigInExt,
                "Reads one extended digital input of a module (frame {frame}) and prints its state; a list of channels "
                "makes one exchange and prints one line (with --json, one element of an array) each."),
       With({AddressUse, ChannelListUse, RetriesUse}, connection),
       {"korvane dinx --port 1 --address 7 --channel 20"},
       RunDinx,
       true,
       {},
       ExchangeExitCodes},
      {Key(korvane::Op::Dig4In),
       "read the 4-bit digital input word",
       Describe(korvane::Op::Dig4In,
                "Reads the four digital inputs of a module as one word (frame {frame}) and prints it in decimal and "
                "binary."),
       With({AddressUse, RetriesUse}, connection),
       {"korvane din4 --port 1 --address 7"},
       RunDin4,
       true,
       {},
       ExchangeExitCodes},
      {Key(korvane::Op::Dig16In),
       "read the 16-bit digital input word",
       Describe(korvane::Op::Dig16In,
                "Reads the sixteen digital inputs of a module as one word (frame {frame}) and prints it in decimal and "
                "binary."),
       With({AddressUse, RetriesUse}, connection),
       {"korvane din16 --port 1 --address 7 --json"},
       RunDin16,
       true,
       {},
       ExchangeExitCodes},
      {Key(korvane::Op::DigOut),
       "set a digital output",
       Describe(korvane::Op::DigOut,
                "Sets one digital output of a module: channels 0-15 with frame {frame}, channels 16 and up with "
                "#<A>C<CC><S>$ where CC is the channel less 16."),
       With({AddressUse, {&DoutChannelOption, true}, {&StateOption, true}, RetriesUse}, connection),
       {"korvane dout --port 1 --address 1 --channel 18 --state 1"},
       RunDout,
       true,
       {},
       ExchangeExitCodes},
      {"send",
       "send one frame as typed and show the reply",
       "Sends FRAME (printable ASCII, e.g. '#1A3$') to the line once, as typed, and prints the reply with its "
       "control bytes escaped (\\x02 for STX) and the status the library gives it: a frame whose command is D, S or "
       "C waits for OK, any other for a data block. Quote the frame: $ means something to the shell.",
       With({}, connection),
       {"korvane send --port 1 '#1A3$'", "korvane send --device /dev/ttyUSB0 --json '#2D00047$'"},
       RunSend,
       true,
       "FRAME",
       ExchangeExitCodes},
      {"ports",
       "list the serial ports of this machine",
       "Lists the serial ports the system knows: on Linux from sysfs, with the device, its /dev/serial/by-id "
       "names, the driver, a USB adapter's vendor and product IDs, serial number, manufacturer and product, and "
       "the port numbers (--port N) that reach it, through KORVANE_COM<N> or the default mapping; on Windows the "
       "COM ports. Then the port numbers whose KORVANE_COM<N> names something else: a pseudo-terminal, another "
       "path or a tcp:// or rfc2217:// URL. Says so when there are none (exit status 0).",
       {{&JsonOption}, {&HelpOption}},
       {"korvane ports", "korvane ports --json"},
       RunPorts,
       false,
       {},
       {{ExitOk, "success (also when there are no ports)"},
        {ExitUsage, "usage error"},
        {ExitCannotWrite, "the output could not be written (a closed pipe, a full disk)"}}},
      {"scan",
       "find the modules that answer",
       "Probes every address from --from to --to with a digital input read and lists the addresses where a module "
       "answered, including modules that answer with an error. Each address waits --timeout ms at most. A progress "
       "bar is drawn on stderr when it is a terminal. Ctrl-C stops it: it prints what it found and how many "
       "addresses it probed, and exits 130. With --write-config FILE it then tries each read once on every module "
       "found (ain8, and ain 0-7 where ain8 does not answer; din 0, dinx 0, din4, din16), waiting as long as "
       "the gateway will (500 ms at least), and writes a configuration of korvane serve that polls what answered every "
       "second, "
       "outputs off, with a comment on each read that did not answer and why: the broker at 127.0.0.1:1883 unless "
       "--broker says otherwise, one line with this device and baud. FILE appears whole or not at all (a failed or "
       "stopped scan leaves none); an existing FILE is refused as a usage error unless --force is given; - writes "
       "to standard output, and the list of modules then goes to stderr.",
       With({{&FromOption, false, "0"},
             {&ToOption, false, "255"},
             {&WriteConfigOption},
             {&ForceOption},
             {&BrokerOption, false, "127.0.0.1:1883"}},
            ConnectionOptions("100")),
       {"korvane scan --port 1", "korvane scan --device /dev/ttyUSB0 --from 1 --to 31 --json",
        "korvane scan --device /dev/ttyUSB0 --write-config serve.toml"},
       RunScan,
       true,
       {},
       {{ExitOk, "at least one module answered (--write-config: and FILE is written)"},
        {ExitCannotOpen, "the port could not be opened (or is not a serial device), or was lost"},
        {ExitNoReply, "no module answered (--write-config: none answered a read)"},
        {ExitOutOfMemory, "out of memory"},
        {ExitUsage, "usage error (--write-config: FILE exists and no --force)"},
        {ExitCannotWrite, "the output or FILE could not be written (a closed pipe, a full disk)"},
        {ExitInterrupted, "stopped with Ctrl-C (what was found so far is printed)"}}},
      {"watch",
       "read channels repeatedly, with a live table",
       "Reads the chosen inputs of one module every --interval ms. On a terminal it redraws a table in place, with "
       "a sparkline of each analog input's recent values; otherwise it prints one line per round (or one JSON "
       "object per round with --json). --csv appends every reading, timestamped, to a file. When the device goes "
       "away it keeps going: the rows show the status (port_not_open) and the readings resume when it is back. "
       "Ctrl-C stops it at once, also in the middle of a wait for a reply; it then exits 130. Failed readings are "
       "shown, not fatal.",
       With({AddressUse,
             {&AinListOption},
             {&DinListOption},
             {&DinxListOption},
             {&IntervalOption, false, "1000"},
             {&CountOption},
             {&CsvOption},
             {&ScaleOption},
             {&OffsetOption},
             {&UnitOption},
             {&PrecisionOption}},
            connection),
       {"korvane watch --port 1 --address 1 --ain 0,1 --din 2 --interval 500",
        "korvane watch --device /dev/ttyUSB0 --address 3 --ain 0-3 --count 60 --csv log.csv"},
       RunWatch,
       true,
       {},
       {{ExitOk, "--count rounds done, whatever the readings were"},
        {ExitCannotOpen, "the port could not be opened at the start (or is not a serial device)"},
        {ExitUsage, "usage error"},
        {ExitCannotWrite, "the CSV file or the output could not be written (a closed pipe, a FIFO nobody reads)"},
        {ExitInterrupted, "stopped with Ctrl-C"}}},
  };
#ifdef KORVANE_HAVE_SERVE
  // Added after the list is complete, so `serve` comes last in help, and only in builds that
  // include the gateway.
  commands.push_back(serve::ServeCommand());
  // An entry that brings its own exit codes keeps them. Without this list CommandHelp would print
  // AllExitCodes, with the lines that concern only `scan` and `watch`.
  if (commands.back().exit_codes.empty()) {
    commands.back().exit_codes = {
        {ExitOk, "stopped by SIGINT or SIGTERM, or --check found the file right"},
        {ExitCannotOpen, "a line's Modbus TCP server cannot listen on its address"},
        {ExitOutOfMemory, "out of memory (the configuration asks for more than the machine gives)"},
        {ExitUsage, "usage error"},
        {ExitOsError, "a thread could not be started"},
        {ExitConfig, "the configuration file is wrong"}};
  }
#endif
  return commands;
}

// Builds the usage line from the same entry the parser gets, so required options cannot drift from
// what is listed. `send` gives "korvane send (--port N | --device PATH) [OPTION]... FRAME",
// `ports` just "korvane ports [OPTION]...".
std::string Synopsis(const Subcommand& command) {
  std::string text = "korvane " + std::string(command.name);
  // Neither option is marked required in ConnectionOptions, since either one will do; the choice
  // is written here and enforced in RunWords.
  if (command.uses_port) text += " (--port N | --device PATH)";
  for (const OptionUse& use : command.options) {
    if (use.required) text += " --" + std::string(use.option->name) + " " + std::string(use.option->value_name);
  }
  text += " [OPTION]...";
  if (!command.operand.empty()) text += " " + std::string(command.operand);
  return text;
}

// The tool's options, or its commands, that `word` may have meant.
std::string Suggest(std::string_view word, bool as_option) {
  // "help" and "version" are handled by RunWords itself and are not in the command table, so they
  // have to be named here to be suggested at all.
  std::vector<std::string_view> names = {"help", "version"};
  if (!as_option) {
    for (const Subcommand& command : Commands()) names.push_back(command.name);
  }
  // Dropping two characters relies on the caller setting `as_option` only for a word that starts
  // with "--"; on a word shorter than two characters substr would throw. The dashes are handed
  // over separately because the candidates are bare names.
  return DidYouMean(word.substr(as_option ? 2 : 0), names, as_option ? "--" : "");
}

// `help` has no entry in the command table, so CommandHelp cannot produce this text. The 0 and 64
// are typed in and do not follow ExitOk and ExitUsage if those change.
constexpr std::string_view HelpHelp =
    "Usage: korvane help [COMMAND]\n\n"
    "Shows the help of COMMAND, or the list of commands without one.\n\n"
    "Exit status:\n"
    "  0   success\n"
    "  64  usage error (no such command)\n\n"
    "Examples:\n"
    "  korvane help\n"
    "  korvane help ain\n";

// Wraps `text` at 78 columns.
std::string Wrap(std::string_view text, std::string_view indent = "") {
  // Greedy filling: `line` collects words until the next one would not fit, then moves to `out`.
  // Widths are counted in bytes, and the indent counts towards the 78.
  std::string out;
  std::string line(indent);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // The 1 is the joining space: a line of 70 takes a word of 7 (78 in all), but one of 8 would
    // make 79 and starts a new line. The first condition lets a word longer than the width stand
    // on a line of its own without an empty line before it.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > 78) {
      out += line + "\n";
      line = indent;
    }
    // No space goes in front of a line's first word. Two spaces in a row in the text yield an
    // empty word here, so both are kept within a line.
    if (line.size() > indent.size()) line += ' ';
    line += word;
    // Steps over the space. After the last word `end` is the text's size, so `start` passes it and
    // the loop ends.
    start = end + 1;
  }
  // The last line is still pending when the loop ends; an empty text therefore gives the indent
  // and a line break.
  return out + line + "\n";
}

// Returns the status so that callers can write `return Usage(...)`. An empty `command` points the
// user to "korvane --help", a name such as ain to "korvane ain --help".
int Usage(Io& io, const std::string& message, std::string_view command) {
  io.err << message << '\n';
  io.err << "Try 'korvane " << (command.empty() ? "" : std::string(command) + " ") << "--help' for more information.\n";
  return ExitUsage;
}

}  // namespace

// Port and device are both left optional because an option's entry cannot express "exactly one of
// these"; RunWords checks that after parsing. --help is listed so that it shows in the options,
// though RunWords answers it before the parser runs.
std::vector<OptionUse> ConnectionOptions(std::string_view default_timeout) {
  return {{&PortOption},
          {&DeviceOption},
          {&BaudOption, false, "9600"},
          {&TimeoutOption, false, default_timeout},
          {&Rs485Option, false, "off"},
          {&Rs485RtsOnSendOption, false, "high"},
          {&Rs485DelayBeforeOption, false, "0"},
          {&Rs485DelayAfterOption, false, "0"},
          {&JsonOption},
          {&TraceOption},
          {&HelpOption}};
}

// The table is built on the first call and then stays unchanged until the program ends, so the
// span and the pointers FindCommand returns remain valid. Initialisation of a local static is safe
// even when several threads call it first.
std::span<const Subcommand> Commands() {
  static const std::vector<Subcommand> commands = BuildCommands();
  return commands;
}

// Exact, case-sensitive match; abbreviations are not accepted. "help" and "version" give nullptr
// too, which is why RunWords deals with them before it looks here.
const Subcommand* FindCommand(std::string_view name) {
  for (const Subcommand& command : Commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string ToolHelp() {
  std::string text =
      "Usage: korvane COMMAND [OPTION]...\n"
      "Reads and sets the channels of remote analog and digital I/O modules that share\n"
      "one serial line (RS-232/RS-485).\n\nCommands:\n";
  for (const Subcommand& command : Commands()) {
    // Names are padded to 7 columns, which leaves 108 bytes for the summary; what goes beyond is
    // cut together with the line break. A longer name would push its summary out of line.
    char row[120];
    std::snprintf(row, sizeof row, "  %-7s %s\n", std::string(command.name).c_str(),
                  std::string(command.summary).c_str());
    text += row;
  }
  // `help` is typed in, padded to match the rows above, since it is not in the table. The sentence
  // on which commands take a port is fixed text as well: it does not follow `uses_port`, so check
  // it when adding a command.
  text +=
      "  help    show the help of a command\n\n"
      "Every command but help, ports and serve takes --port N or --device PATH to say\n"
      "where the modules are, and --json, --trace, --timeout MS and --baud B.\n\n"
      "Options:\n"
      "  --help     show this help and exit\n"
      "  --version  show the version and exit\n\n";
  text += ExitStatusHelp(AllExitCodes);
  text +=
      "\nRun 'korvane help COMMAND' or 'korvane COMMAND --help' for a command's options.\n"
      "Example: korvane ain --port 2 --address 1 --channel 3\n";
  return text;
}

std::string CommandHelp(std::string_view name) {
  const Subcommand* command = FindCommand(name);
  // The empty string is the signal for an unknown name; RunWords turns it into a usage error.
  if (command == nullptr) return {};
  std::string text = "Usage: " + Synopsis(*command) + "\n\n" + Wrap(command->description) + "\nOptions:\n";
  for (const OptionUse& use : command->options) {
    const Option& option = *use.option;
    std::string left = "--" + std::string(option.name);
    if (!option.value_name.empty()) left += " " + std::string(option.value_name);
    std::string help(option.help);
    if (use.required) help += " (required)";
    if (!use.default_text.empty()) help += " (default " + std::string(use.default_text) + ")";
    // With an option and value of up to 16 columns, 219 bytes remain for the help text. The
    // "(required)" and default notes are appended before this, so they would be the first to be
    // cut from a long one.
    char row[240];
    std::snprintf(row, sizeof row, "  %-16s %s\n", left.c_str(), help.c_str());
    text += row;
  }
  if (!command->operand.empty()) {
    // The search finds the line break that forms the blank line before "Options:"; adding 1
    // inserts after it, so the blank line stays above "Operand:", and the inserted text brings its
    // own for "Options:". This must run after the text above has been put together.
    text.insert(text.find("\nOptions:\n") + 1, "Operand:\n  " + std::string(command->operand) +
                                                   " is required; give it after \"--\" when it starts with \"-\".\n\n");
  }
  text += "\n" + ExitStatusHelp(command->exit_codes.empty() ? AllExitCodes : command->exit_codes) + "\nExamples:\n";
  for (const std::string_view example : command->examples) text += "  " + std::string(example) + "\n";
  return text;
}

namespace {

// Decides in a fixed order: the tool's own words first, then the command table, then help for the
// command, parsing, the port check and finally the handler. Help goes to `out` and ends in
// success, while usage errors go to `err`.
int RunWords(std::span<const std::string> words, Io& io) {
  if (words.empty()) return Usage(io, "korvane: missing command", "");
  const std::string& first = words[0];
  if (first == "--help" || first == "-h") {
    io.out << ToolHelp();
    return ExitOk;
  }
  // Words after this one are not looked at, and the same holds for a leading --help.
  if (first == "--version" || first == "version") {
    io.out << "korvane " << Version() << '\n';
    return ExitOk;
  }
  if (first == "help") {
    if (words.size() == 1) {
      io.out << ToolHelp();
      return ExitOk;
    }
    // Counted before the words are examined, so "korvane help ain --help" is a usage error, while
    // "korvane help --help" reaches the next test.
    if (words.size() > 2) return Usage(io, "korvane help: takes one command name", "");
    if (words[1] == "--help" || words[1] == "-h" || words[1] == "help") {
      io.out << HelpHelp;
      return ExitOk;
    }
    const std::string help = CommandHelp(words[1]);
    // A dash-led word is also looked up as a command name here, so the suggestion is drawn from
    // the commands.
    if (help.empty()) return Usage(io, "korvane help: no command '" + words[1] + "'" + Suggest(words[1], false), "");
    io.out << help;
    return ExitOk;
  }
  const Subcommand* command = FindCommand(first);
  if (command == nullptr) {
    // rfind with position 0 is a prefix test. Only "--" counts as an option, so "-x" is reported
    // as an unknown command; this also guarantees the two characters that Suggest removes.
    const bool option = first.rfind("--", 0) == 0;
    return Usage(
        io, std::string("korvane: no ") + (option ? "option" : "command") + " '" + first + "'" + Suggest(first, option),
        "");
  }

  const std::span<const std::string> rest = words.subspan(1);
  // "--help" before a "--" that ends the options.
  const auto options_end = command->operand.empty() ? rest.end() : std::find(rest.begin(), rest.end(), "--");
  // Done before parsing so that help is shown even when other options are wrong or missing:
  // "korvane ain --channel --help" prints the help. With `send`, a "--help" after "--" is the
  // operand and is left for the parser.
  if (std::find(rest.begin(), options_end, "--help") != options_end ||
      std::find(rest.begin(), options_end, "-h") != options_end) {
    io.out << CommandHelp(command->name);
    return ExitOk;
  }
  // The parser works from the same option list that help prints. On failure its reason is shown
  // with a hint to this command's own help.
  const Parsed<Args> args = ParseArgs(command->name, command->options, rest, command->operand);
  if (!args) return Usage(io, args.reason(), command->name);
  // Comparing the two for equality rejects both wrong cases at once: neither given (false, false)
  // and both given (true, true). Commands without a port skip the check.
  if (command->uses_port && args->Has("port") == args->Has("device")) {
    return Usage(io, "korvane " + std::string(command->name) + ": give either --port N or --device PATH",
                 command->name);
  }
  // The usage errors a subcommand finds itself.
  try {
    // Handlers may throw UsageError for what the option table cannot check, as RunSend does for an
    // empty FRAME before it opens the port. Its message already starts with "korvane send:", so it
    // is printed as it is. Exceptions of other types pass through to Main's caller.
    return command->run(*args, io);
  } catch (const UsageError& error) {
    return Usage(io, error.what(), command->name);
  }
}

}  // namespace

// Wraps RunWords so that the output check holds for help and version texts as well as for
// commands.
int Main(std::span<const std::string> words, Io& io) {
  const int code = RunWords(words, io);
  // What was printed has to reach its reader: a closed pipe or a full disk
  // is an error of every command, not a success nor a death by SIGPIPE.
  io.out.flush();
  // A failed write leaves the stream in its error state, so one test after the flush also catches
  // failures from earlier in the run. The write error replaces the command's own status, even a
  // failure such as no reply. A command that already returned ExitCannotWrite is left alone, which
  // avoids a second message.
  if (!io.out && code != ExitCannotWrite) {
    io.err << "korvane: cannot write the output\n";
    return ExitCannotWrite;
  }
  return code;
}

}  // namespace korvane::cli
