/*
 * Picks the command named by the program's arguments, runs it and writes the help texts. A table
 * built on first use gives each command its name, summary, description, options, examples and run
 * function; lookup, both kinds of help and argument parsing read that table, so a changed entry
 * changes them together. Main deals with the help and version words first, then finds the command,
 * parses the remaining words against its options and returns what its function returns. A
 * UsageError thrown while parsing or running ends there as a message with a hint on the error
 * stream and the status ExitUsage.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "report.h"
#ifdef KORVANE_HAVE_SERVE
#include "gateway/serve.h"
#endif

namespace korvane::cli {
namespace {

// Printed by both the general help and the help of a single command. The numbers are typed by
// hand, so a changed exit code has to be changed here as well.
constexpr std::string_view ExitStatusHelp =
    "Exit status:\n"
    "  0   success\n"
    "  1   the module sent a reply korvane could not read\n"
    "  2   the port could not be opened\n"
    "  3   the module reported an error (\"ER\")\n"
    "  4   no reply within the timeout (scan: no module answered)\n"
    "  5   out of memory\n"
    "  64  usage error\n"
    "  73  watch: the CSV file could not be written\n"
    "  78  serve: the configuration file is wrong\n";

// Puts the command's own options ahead of the shared ones; the usage line and the option list
// follow that order.
std::vector<OptionUse> With(std::vector<OptionUse> own, std::vector<OptionUse> shared) {
  own.insert(own.end(), shared.begin(), shared.end());
  return own;
}

// The fields are the option, whether it is required and, where given, the default text shown in
// the help. The table keeps a pointer to the option, which therefore has to outlive it.
const OptionUse AddressUse{&AddressOption, true};
const OptionUse ChannelUse{&ChannelOption, true};

// The order of the entries is the order of the list in the general help. The closing false of
// ports clears uses_port, so that command runs without --port or --device.
std::vector<Command> BuildCommands() {
  // Copied into the entries that keep the usual timeout. Scan builds its own list with 100 ms
  // because silent addresses add up: its default range of 0 to 255 is 256 addresses, or up to 25.6
  // seconds of waiting.
  const std::vector<OptionUse> connection = ConnectionOptions();
  std::vector<Command> commands = {
      {"ain", "read one analog input",
       "Reads one analog input of a module (frame #<A>A<C>$) and prints its value.",
       With({AddressUse, ChannelUse}, connection),
       {"korvane ain --port 2 --address 1 --channel 3", "korvane ain --device /dev/ttyUSB0 --address 1 --channel 0 --json"},
       RunAin},
      {"ain8", "read all eight analog inputs at once",
       "Reads the eight analog inputs of a module in one exchange (frame #<A>L$) and prints one line per channel.",
       With({AddressUse}, connection),
       {"korvane ain8 --port 1 --address 4"},
       RunAin8},
      {"aout", "set an analog output",
       "Sets one analog output of a module (frame #<A>D<C><V>$). The value is rounded half to even and sent as "
       "at least four digits.",
       With({AddressUse, ChannelUse, {&ValueOption, true}}, connection),
       {"korvane aout --device /dev/pts/5 --address 2 --channel 0 --value 47"},
       RunAout},
      {"din", "read one digital input",
       "Reads one digital input of a module (frame #<A>E<C>$) and prints its state, 0 or 1.",
       With({AddressUse, ChannelUse}, connection),
       {"korvane din --port 1 --address 7 --channel 2"},
       RunDin},
      {"dinx", "read one extended digital input",
       "Reads one extended digital input of a module (frame #<A>U<C>$) and prints its state.",
       With({AddressUse, ChannelUse}, connection),
       {"korvane dinx --port 1 --address 7 --channel 20"},
       RunDinx},
      {"din4", "read the 4-bit digital input word",
       "Reads the four digital inputs of a module as one word (frame #<A>F$) and prints it in decimal and binary.",
       With({AddressUse}, connection),
       {"korvane din4 --port 1 --address 7"},
       RunDin4},
      {"din16", "read the 16-bit digital input word",
       "Reads the sixteen digital inputs of a module as one word (frame #<A>V$) and prints it in decimal and "
       "binary.",
       With({AddressUse}, connection),
       {"korvane din16 --port 1 --address 7 --json"},
       RunDin16},
      {"dout", "set a digital output",
       "Sets one digital output of a module: channels 0-15 with frame #<A>S<CC><S>$, channels 16 and up with "
       "#<A>C<CC><S>$ where CC is the channel less 16.",
       With({AddressUse, ChannelUse, {&StateOption, true}}, connection),
       {"korvane dout --port 1 --address 1 --channel 18 --state 1"},
       RunDout},
      {"ports", "list the serial ports of this machine",
       "Lists the serial ports the system knows: on Linux from sysfs, with the device, its /dev/serial/by-id "
       "names, the driver, a USB adapter's vendor and product IDs, serial number, manufacturer and product, and "
       "the port numbers (--port N) that reach it, through KORVANE_COM<N> or the default mapping; on Windows the "
       "COM ports. Says so when there are none (exit status 0).",
       {{&JsonOption}, {&HelpOption}},
       {"korvane ports", "korvane ports --json"},
       RunPorts,
       false},
      {"scan", "find the modules that answer",
       "Probes every address from --from to --to with a digital input read and lists the addresses where a module "
       "answered, including modules that answer with an error. Each address waits --timeout ms at most. A progress "
       "bar is drawn on stderr when it is a terminal.",
       With({{&FromOption, false, "0"}, {&ToOption, false, "255"}}, ConnectionOptions("100")),
       {"korvane scan --port 1", "korvane scan --device /dev/ttyUSB0 --from 1 --to 31 --json"},
       RunScan},
      {"watch", "read channels repeatedly, with a live table",
       "Reads the chosen inputs of one module every --interval ms. On a terminal it redraws a table in place, with "
       "a sparkline of each analog input's recent values; otherwise it prints one line per round (or one JSON "
       "object per round with --json). --csv appends every reading, timestamped, to a file. Ctrl-C stops it "
       "cleanly; the exit status is 0 once it stops, whatever the readings were.",
       With({AddressUse, {&AinListOption}, {&DinListOption}, {&DinxListOption},
             {&IntervalOption, false, "1000"}, {&CountOption}, {&CsvOption}},
            connection),
       {"korvane watch --port 1 --address 1 --ain 0,1 --din 2 --interval 500",
        "korvane watch --device /dev/ttyUSB0 --address 3 --ain 0-3 --count 60 --csv log.csv"},
       RunWatch},
  };
#ifdef KORVANE_HAVE_SERVE
  // Added after the fixed entries, so serve comes last in the help; without the macro its name is
  // an unknown command.
  commands.push_back(serve::ServeCommand());
#endif
  return commands;
}

// Names the required options and folds the rest into [OPTION]. The port and device pair is written
// out by hand because neither is marked required in the table: Main asks for exactly one of them.
std::string Synopsis(const Command& command) {
  std::string text = "korvane " + std::string(command.name);
  if (command.uses_port) text += " (--port N | --device PATH)";
  for (const OptionUse& use : command.options) {
    if (use.required) text += " --" + std::string(use.option->name) + " " + std::string(use.option->value_name);
  }
  return text + " [OPTION]...";
}

// Wraps `text` at 78 columns.
std::string Wrap(std::string_view text, std::string_view indent = "") {
  std::string out;
  // The indent counts as part of the line's width, and a line no longer than the indent holds no
  // word yet; both tests in the loop rely on that.
  std::string line(indent);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // The 1 is the space before the word. A line of 70 characters takes a word of 7, which makes
    // 78, but a word of 8 starts a new line. A word too long for a whole line is kept in one
    // piece, since a line without words is not broken.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > 78) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
    start = end + 1;
  }
  // The last line is still pending when the loop ends. Empty text gives the indent and a newline.
  return out + line + "\n";
}

// Returns the exit code so that callers can report and leave in one statement. The hint names the
// command when there is one: "korvane ain --help" for ain, "korvane --help" for an empty name.
int Usage(Io& io, const std::string& message, std::string_view command) {
  io.err << message << '\n';
  io.err << "Try 'korvane " << (command.empty() ? "" : std::string(command) + " ") << "--help' for more information.\n";
  return ExitUsage;
}

}  // namespace

// Neither --port nor --device is marked required, since the parser looks at one option at a time
// and the rule is one of the two; Main checks it after parsing.
std::vector<OptionUse> ConnectionOptions(std::string_view default_timeout) {
  return {{&PortOption},  {&DeviceOption}, {&BaudOption, false, "9600"}, {&TimeoutOption, false, default_timeout},
          {&JsonOption},  {&TraceOption},  {&HelpOption}};
}

std::span<const Command> Commands() {
  // Built on the first call and not changed afterwards, so the span returned here and the pointers
  // from FindCommand stay valid while the program runs.
  static const std::vector<Command> commands = BuildCommands();
  return commands;
}

// Matches the whole name, case included; abbreviations are not accepted. Callers have to check for
// null.
const Command* FindCommand(std::string_view name) {
  for (const Command& command : Commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string_view Version() { return KORVANE_VERSION; }

std::string ToolHelp() {
  std::string text =
      "Usage: korvane COMMAND [OPTION]...\n"
      "Reads and sets the channels of remote analog and digital I/O modules that share\n"
      "one serial line (RS-232/RS-485).\n\nCommands:\n";
  for (const Command& command : Commands()) {
    // Two spaces, the padded name, a space, the summary and the newline have to fit in 119
    // characters; snprintf cuts a longer row and the newline goes first.
    char row[120];
    // The string copies give %s the terminating zero that a string_view does not promise.
    std::snprintf(row, sizeof row, "  %-7s %s\n", std::string(command.name).c_str(), std::string(command.summary).c_str());
    text += row;
  }
  // The help word is added by hand because Main handles it itself and the table has no entry for
  // it.
  text +=
      "  help    show the help of a command\n\n"
      "Every command but help and ports takes --port N or --device PATH to say where\n"
      "the modules are, and --json, --trace, --timeout MS and --baud B.\n\n"
      "Options:\n"
      "  --help     show this help and exit\n"
      "  --version  show the version and exit\n\n";
  text += ExitStatusHelp;
  text +=
      "\nRun 'korvane help COMMAND' or 'korvane COMMAND --help' for a command's options.\n"
      "Example: korvane ain --port 2 --address 1 --channel 3\n";
  return text;
}

// Returns an empty string for an unknown name, which Main takes as the sign to report a usage
// error.
std::string CommandHelp(std::string_view name) {
  const Command* command = FindCommand(name);
  if (command == nullptr) return {};
  std::string text = "Usage: " + Synopsis(*command) + "\n\n" + Wrap(command->description) + "\nOptions:\n";
  for (const OptionUse& use : command->options) {
    const Option& option = *use.option;
    std::string left = "--" + std::string(option.name);
    // An option without a value name is a plain switch and is listed by its name alone.
    if (!option.value_name.empty()) left += " " + std::string(option.value_name);
    std::string help(option.help);
    if (use.required) help += " (required)";
    if (!use.default_text.empty()) help += " (default " + std::string(use.default_text) + ")";
    char row[240];
    // The left part is padded to 16 characters but not cut, so a longer one pushes its help text
    // to the right. The whole row has to stay within 239 characters to keep its newline.
    std::snprintf(row, sizeof row, "  %-16s %s\n", left.c_str(), help.c_str());
    text += row;
  }
  text += "\n" + std::string(ExitStatusHelp) + "\nExamples:\n";
  for (const std::string_view example : command->examples) text += "  " + std::string(example) + "\n";
  return text;
}

// The words start with the command, without the program's name. Requested help goes to the output
// with ExitOk; a usage error goes to the error stream with ExitUsage.
int Main(std::span<const std::string> words, Io& io) {
  if (words.empty()) return Usage(io, "korvane: missing command", "");
  const std::string& first = words[0];
  if (first == "--help" || first == "-h") {
    io.out << ToolHelp();
    return ExitOk;
  }
  if (first == "--version") {
    io.out << "korvane " << Version() << '\n';
    return ExitOk;
  }
  if (first == "help") {
    if (words.size() == 1) {
      io.out << ToolHelp();
      return ExitOk;
    }
    if (words.size() > 2) return Usage(io, "korvane help: takes one command name", "");
    const std::string help = CommandHelp(words[1]);
    if (help.empty()) return Usage(io, "korvane help: no command '" + words[1] + "'", "");
    io.out << help;
    return ExitOk;
  }
  const Command* command = FindCommand(first);
  if (command == nullptr) return Usage(io, "korvane: no command '" + first + "'", "");

  const std::span<const std::string> rest = words.subspan(1);
  // Looked for before parsing, so help works even when required options are absent or other words
  // are wrong. It also wins when the word stands where an option's value would be.
  if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
      std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
    io.out << CommandHelp(command->name);
    return ExitOk;
  }
  try {
    const Args args = ParseArgs(command->name, command->options, rest);
    // Equal answers mean that both or neither were given, and both cases are refused. Commands
    // that do not use a port skip the test.
    if (command->uses_port && args.Has("port") == args.Has("device")) {
      throw UsageError("korvane " + std::string(command->name) + ": give either --port N or --device PATH");
    }
    // Inside the try block, so a command can throw UsageError for a mistake that parsing cannot
    // see. Other exception types pass through to the caller.
    return command->run(args, io);
  } catch (const UsageError& error) {
    return Usage(io, error.what(), command->name);
  }
}

}  // namespace korvane::cli
