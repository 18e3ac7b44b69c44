// SPDX-License-Identifier: MIT
// The console on POSIX: terminals by isatty, stop requests by SIGINT/SIGTERM.
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "common/console.h"

namespace korvane::cli {
namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void OnStopSignal(int signal_number) { stop_signal = signal_number; }

// Set by the handler, taken by the loop that reloads; lock-free, so that the
// handler may touch it.
std::atomic<bool> reload_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnReloadSignal(int) { reload_signal.store(true); }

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

// Only the gateway asks: a hang-up still ends `watch` on a terminal.
void InstallReloadHandler() {
  struct sigaction action {};
  action.sa_handler = OnReloadSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

bool StopRequested() { return stop_signal != 0; }

bool TakeReloadRequest() { return reload_signal.exchange(false); }

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace korvane::cli
