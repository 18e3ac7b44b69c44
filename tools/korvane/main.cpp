// SPDX-License-Identifier: MIT
// korvane: the command-line tool. Hands the command line to
// korvane::cli::Main, with a Ctrl-C handler for the commands that loop.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "common/console.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  korvane::cli::IgnoreBrokenPipe();
  const std::vector<std::string> words(argv + 1, argv + argc);
  korvane::cli::Io io{std::cout, std::cerr};
  io.out_is_tty = korvane::cli::StdoutIsTerminal();
  io.err_is_tty = korvane::cli::StderrIsTerminal();
  io.catch_stop = korvane::cli::InstallStopHandlers;
  io.stop_requested = korvane::cli::StopRequested;
  io.catch_reload = korvane::cli::InstallReloadHandler;
  io.reload_requested = korvane::cli::TakeReloadRequest;
  const int status = korvane::cli::Main(words, io);
  std::cout.flush();
  return status;
}
