// SPDX-License-Identifier: MIT
// korvane-sim: a bus of simulated I/O modules on a pseudo-terminal.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane/lines/line_url.h"
#include "sim/network_server.h"
#include "sim/simulator.h"

namespace {

using namespace korvane::sim;

constexpr const char* Program = "korvane-sim";

const char* const Usage = R"(Usage: korvane-sim [OPTION]...
Simulates remote analog/digital I/O modules on one serial line: a
pseudo-terminal whose device path is the first line on standard output.
Point the library at it with KORVANE_COM<n>=<path> (or use --link).

Bus and line:
  -m, --module ADDR      add a module at ADDR with every channel at its
                         default (repeatable); fault options after it are
                         about this module
  -c, --config FILE      read line, modules and faults from FILE
  -b, --baud N           pace reply bytes at N baud, 10 bits a byte
                         (default 0: no pacing)
  -t, --turnaround MS    wait MS milliseconds before every reply
      --seed N           seed of the error-rate fault (default 1)

Faults (for the module of the last --module before them, else bus-wide):
      --silent           never answer
      --delay MS         answer MS milliseconds late (e.g. 3500)
      --chunks K,GAP     send replies K bytes at a time, GAP ms apart
      --stray-zero       send a 0x00 byte before each reply
      --garbage TEXT     send TEXT before each reply (\xNN, \0, \s escapes)
      --error-rate P     answer "ER" with probability P (0..1)
      --hangup-after N   close the line after N bytes of a reply
      --flood N          send N noise bytes while the host waits

Network:
      --tcp HOST:PORT    also serve the line to one TCP client at a time on
                         HOST:PORT (raw bytes; port 0: any free port); the
                         URL to open is the second line on standard output
      --rfc2217          with --tcp: speak Telnet with the COM Port Control
                         Option (RFC 2217) instead, acknowledging settings

Output:
  -l, --link PATH        make PATH a symbolic link to the device; removed
                         on exit
  -s, --state-file PATH  write every module's state as JSON to PATH at
                         start, after every output change and on exit
  -v, --verbose          log frames and replies to standard error
  -h, --help             show this help and exit
      --version          show the version and exit

Without --module or a module in FILE, there is one module at address 1.
SIGUSR1 prints the state as one line of JSON on standard output.
SIGINT, SIGTERM and SIGHUP stop the simulator; it exits with 0.
Exit status: 0 after a clean stop, 1 when it cannot start, 2 for a bad
command line or configuration file.

Example:
  korvane-sim --module 1 --module 2 --silent --link /tmp/ttyKORVANE &
  KORVANE_COM1=/tmp/ttyKORVANE my-host-program
)";

[[noreturn]] void UsageError(const std::string& message) {
  std::cerr << Program << ": " << message << "\nTry '" << Program << " --help' for more information.\n";
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << Program << ": " << message << "\n";
  std::exit(1);
}

template <class T>
T NumberArg(const char* option, const char* text) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno || end == text || *end || value < 0) UsageError(std::string("--") + option + ": not a number: " + text);
  return static_cast<T>(value);
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(text.substr(start, comma - start));
  parts.push_back(text.substr(start));
  return parts;
}

// Writes a new file beside `path` and renames it over `path`, so that a
// reader never sees half a state.
void WriteAtomically(const std::string& path, const std::string& text) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    if (!out) {
      std::cerr << Program << ": cannot write " << temporary << "\n";
      return;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    std::cerr << Program << ": cannot replace " << path << ": " << std::strerror(errno) << "\n";
}

// The symbolic link of --link: replaces a stale link, never a file.
class Link {
 public:
  Link(std::string path, const std::string& target) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) Fail(path_ + " exists and is not a symbolic link");
      ::unlink(path_.c_str());
    }
    if (::symlink(target.c_str(), path_.c_str()) != 0)
      Fail("cannot link " + path_ + " to " + target + ": " + std::strerror(errno));
    target_ = target;
  }
  ~Link() {
    // Only when it is still ours.
    char buffer[4096];
    ssize_t n = ::readlink(path_.c_str(), buffer, sizeof buffer);
    if (n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == target_) ::unlink(path_.c_str());
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

 private:
  std::string path_;
  std::string target_;
};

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

ModuleConfig& AddModule(BusConfig& config, std::int32_t address) {
  for (auto& m : config.modules)
    if (m.address == address) return m;
  config.modules.push_back(ModuleConfig::Default(address));
  return config.modules.back();
}

Options ParseCommandLine(int argc, char** argv) {
  enum { Seed = 1000, Version, Tcp, Rfc2217, FirstFault };
  static const char* const fault_names[] = {"silent", "delay", "chunks", "stray-zero", "garbage",
                                            "error-rate", "hangup-after", "flood"};
  std::vector<option> longs = {
      {"module", required_argument, nullptr, 'm'},  {"config", required_argument, nullptr, 'c'},
      {"baud", required_argument, nullptr, 'b'},    {"turnaround", required_argument, nullptr, 't'},
      {"seed", required_argument, nullptr, Seed},   {"link", required_argument, nullptr, 'l'},
      {"state-file", required_argument, nullptr, 's'}, {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, Version},
      {"tcp", required_argument, nullptr, Tcp},     {"rfc2217", no_argument, nullptr, Rfc2217}};
  for (int i = 0; i < static_cast<int>(std::size(fault_names)); ++i)
    longs.push_back({fault_names[i], *FaultArity(fault_names[i]) ? required_argument : no_argument, nullptr,
                     FirstFault + i});
  longs.push_back({nullptr, 0, nullptr, 0});

  // Config files come first, whatever their place, so that --module and the
  // fault options after it can refer to their modules.
  Options o;
  std::vector<std::pair<int, std::string>> steps;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":m:c:b:t:l:s:vh", longs.data(), nullptr)) != -1) {
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'h': std::cout << Usage; std::exit(0);
      case Version: std::cout << Program << " " << KORVANE_SIM_VERSION << "\n"; std::exit(0);
      case 'c':
        try {
          BusConfig file = LoadConfig(arg);
          for (auto& m : file.modules) {
            for (const auto& existing : o.config.modules)
              if (existing.address == m.address) UsageError(arg + ": module " + std::to_string(m.address) + " twice");
            o.config.modules.push_back(std::move(m));
          }
          o.config.faults = Faults::Merge(o.config.faults, file.faults);
          o.config.line = file.line;
          o.config.seed = file.seed;
        } catch (const ConfigError& e) {
          UsageError(e.what());
        }
        break;
      case ':': UsageError(std::string("option requires an argument: ") + argv[optind - 1]);
      case '?': UsageError(std::string("unknown option: ") + argv[optind - 1]);
      default: steps.emplace_back(c, arg);
    }
  }
  if (optind < argc) UsageError(std::string("unexpected argument: ") + argv[optind]);

  ModuleConfig* current = nullptr;
  for (const auto& [option, arg] : steps) {
    switch (option) {
      case 'm': {
        char* end = nullptr;
        errno = 0;
        long address = std::strtol(arg.c_str(), &end, 10);
        if (errno || end == arg.c_str() || *end || address < INT32_MIN || address > INT32_MAX)
          UsageError("--module: not an address: " + arg);
        current = &AddModule(o.config, static_cast<std::int32_t>(address));
        break;
      }
      case 'b': o.baud = NumberArg<std::int32_t>("baud", arg.c_str()); break;
      case 't': o.turnaround = NumberArg<std::int64_t>("turnaround", arg.c_str()); break;
      case Seed: o.seed = NumberArg<std::uint64_t>("seed", arg.c_str()); break;
      case 'l': o.link = arg; break;
      case 's': o.state_file = arg; break;
      case 'v': o.verbose = true; break;
      case Tcp: {
        std::string why;
        o.tcp = korvane::ParseListenAddress(arg, &why);
        if (!o.tcp) UsageError("--tcp: " + why + ": " + arg);
        break;
      }
      case Rfc2217: o.rfc2217 = true; break;
      default: {
        const char* name = fault_names[option - FirstFault];
        std::vector<std::string> args;
        if (*FaultArity(name) == 1) args.push_back(arg);
        else if (*FaultArity(name) > 1) args = SplitCommas(arg);
        try {
          ApplyFault(current ? current->faults : o.config.faults, name, args);
        } catch (const ConfigError& e) {
          UsageError(std::string("--") + name + ": " + e.what());
        }
      }
    }
  }
  if (o.rfc2217 && !o.tcp) UsageError("--rfc2217 needs --tcp HOST:PORT");
  if (o.config.modules.empty()) o.config.modules.push_back(ModuleConfig::Default(1));
  if (o.baud) o.config.line.baud = *o.baud;
  if (o.turnaround) o.config.line.turnaround_ms = *o.turnaround;
  if (o.seed) o.config.seed = *o.seed;
  return o;
}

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

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseCommandLine(argc, argv);

  // Signals are taken by sigtimedwait below; every thread has them blocked.
  // A shell starts background jobs with SIGINT ignored, which would discard
  // it: take it back. An ignored SIGHUP (nohup) stays ignored.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    struct sigaction old {};
    ::sigaction(s, nullptr, &old);
    if (s == SIGHUP && old.sa_handler == SIG_IGN) continue;
    ::signal(s, SIG_DFL);
    sigaddset(&signals, s);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SimulatorOptions sim_options;
  if (o.verbose) {
    sim_options.log = [](std::string_view line) {
      std::string text = Timestamp() + " " + std::string(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
    };
  }
  if (!o.state_file.empty()) {
    sim_options.on_change = [path = o.state_file](const Bus& bus) { WriteAtomically(path, bus.StateJson()); };
  }

  std::optional<Simulator> sim;
  try {
    sim.emplace(o.config, sim_options);
  } catch (const std::exception& e) {
    Fail(std::string("cannot open a pseudo-terminal: ") + e.what());
  }
  std::optional<Link> link;
  if (!o.link.empty()) link.emplace(o.link, sim->device_path());
  if (!o.state_file.empty()) WriteAtomically(o.state_file, sim->StateJson());

  std::optional<NetworkServer> server;
  if (o.tcp) {
    try {
      server.emplace(sim->device_path(), o.tcp->host, o.tcp->port,
                     o.rfc2217 ? NetworkServer::Mode::Rfc2217 : NetworkServer::Mode::Raw);
    } catch (const std::exception& e) {
      Fail(std::string("cannot serve ") + o.tcp->host + ": " + e.what());
    }
  }

  std::printf("%s\n", sim->device_path().c_str());
  if (server) {
    const bool v6 = o.tcp->host.find(':') != std::string::npos;
    std::printf("%s://%s%s%s:%u\n", o.rfc2217 ? "rfc2217" : "tcp", v6 ? "[" : "", o.tcp->host.c_str(), v6 ? "]" : "",
                static_cast<unsigned>(server->port()));
  }
  std::fflush(stdout);
  if (o.verbose) {
    std::string addresses;
    for (const auto& m : o.config.modules) addresses += " " + std::to_string(m.address);
    std::fprintf(stderr, "%s: serving modules%s on %s, %d baud, %lld ms turnaround\n", Program, addresses.c_str(),
                 sim->device_path().c_str(), o.config.line.baud, static_cast<long long>(o.config.line.turnaround_ms));
  }

  for (;;) {
    timespec tick{0, 100'000'000};
    int s = sigtimedwait(&signals, nullptr, &tick);
    if (s == SIGUSR1) {
      std::printf("%s\n", sim->StateJson().c_str());
      std::fflush(stdout);
    } else if (s > 0) {
      if (o.verbose) std::fprintf(stderr, "%s: %s, stopping\n", Program, strsignal(s));
      break;
    }
    if (!sim->running()) {
      std::fprintf(stderr, "%s: the line was hung up, stopping\n", Program);
      break;
    }
  }

  if (server) server->Stop();
  sim->Stop();
  if (!o.state_file.empty()) WriteAtomically(o.state_file, sim->StateJson());
  if (o.verbose) std::fprintf(stderr, "%s: final state %s\n", Program, sim->StateJson().c_str());
  return 0;
}
