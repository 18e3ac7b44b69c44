// korvane: the command-line tool. Hands the command line to
// korvane::cli::Main, with a Ctrl-C handler for the commands that loop.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void OnStopSignal(int signal_number) { stop_signal = signal_number; }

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

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> words(argv + 1, argv + argc);
  korvane::cli::Io io{std::cout, std::cerr};
  io.out_is_tty = isatty(STDOUT_FILENO) == 1;
  io.err_is_tty = isatty(STDERR_FILENO) == 1;
  io.catch_stop = InstallStopHandlers;
  io.stop_requested = [] { return stop_signal != 0; };
  const int status = korvane::cli::Main(words, io);
  std::cout.flush();
  return status;
}
