// Runs a program as a child process and collects what it prints: on pipes, or
// with a pseudo-terminal as its stdout and stderr (to see what it draws on a
// terminal), optionally interrupting it with SIGINT once its output shows a
// given text.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvane::tooltest {

struct ChildResult {
  int exit_code = -1;   // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  std::string out;      // stdout (with a terminal: stdout and stderr together)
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

ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace korvane::tooltest
