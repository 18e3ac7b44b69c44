// SPDX-License-Identifier: MIT
// Programs the tests (and korvane-bench) run as child processes, in two ways:
//
//   RunChild   runs a program to its end and collects what it printed: on
//              pipes, or with a pseudo-terminal as its stdout and stderr (to
//              see what it draws on a terminal), optionally interrupting it
//              with SIGINT once its output shows a given text.
//   Process    starts a program beside the test (a broker, korvane serve),
//              its stdout and stderr to a file, stopped by a signal and
//              waited for within a bound.
//
// Either way argv[0] is a path or a name looked up on PATH, `env` entries
// are added to the environment, stdin is /dev/null (or the terminal), and the
// child dies with the thread that started it, even one that is killed: a
// broker or a gateway left behind would go on retrying a device path that the
// next pseudo-terminal may get.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  std::string out;     // stdout (with a terminal: stdout and stderr together)
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

struct ChildOptions {
  std::vector<std::string> env = {};  // "NAME=value" added to the environment
  bool terminal = false;              // stdout and stderr on a pseudo-terminal
  std::string interrupt_after = {};   // send SIGINT once the output holds this...
  int interrupt_after_ms = 0;         // ...or once this long has passed (0: never)
  int kill_after_ms = 30000;          // SIGKILL after this long, whatever happens
};

// Throws std::runtime_error when the program is not found or cannot start.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

class Process {
 public:
  // Starts argv[0], output to `log`; throws std::runtime_error when the
  // program is not found or cannot start.
  Process(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env = {});
  ~Process();  // SIGKILL and reap, when it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends `signal` unless it has ended; false when it could not be sent.
  bool Send(int signal);
  // Sends `signal`; then the exit status (128 + signal when a signal ended
  // it), or nullopt when it was still running after `within`.
  std::optional<int> Stop(int signal, std::chrono::milliseconds within);
  // Waits for it to end by itself.
  std::optional<int> Wait(std::chrono::milliseconds within);
  bool running();
  pid_t pid() const noexcept { return pid_; }
  // Everything it printed so far.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> status_;
};

}  // namespace korvane::testing
