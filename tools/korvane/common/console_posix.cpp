// SPDX-License-Identifier: MIT
// The console on POSIX: terminals by isatty, stop requests by SIGINT/SIGTERM.
#include <unistd.h>

#include <csignal>

#include "common/console.h"

namespace korvane::cli {
namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void OnStopSignal(int signal_number) { stop_signal = signal_number; }

}  // namespace

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// SIGINT and SIGTERM ask the tool to stop; without SA_RESTART so that a wait
// in progress returns at once. One-shot commands keep the default: Ctrl-C
// ends them.
void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return stop_signal != 0; }

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace korvane::cli
