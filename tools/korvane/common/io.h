// SPDX-License-Identifier: MIT
// What a subcommand talks to: the output streams, whether they are terminals,
// how it opens the serial line, and whether the user asked it to stop.
#pragma once

#include <functional>
#include <ostream>

#include "korvane/port.h"

namespace korvane::cli {

struct Io {
  std::ostream& out;
  std::ostream& err;
  bool out_is_tty = false;
  bool err_is_tty = false;
  // Replaces the platform serial line when set (the tests' scripted lines).
  korvane::Port::Opener opener = {};
  // Makes Ctrl-C (and SIGTERM) a request to stop rather than the end of the
  // process; commands that loop call it. Unset: nothing to do.
  std::function<void()> catch_stop = {};
  // True once the user asked the tool to stop; unset means never.
  std::function<bool()> stop_requested = {};
  // Makes SIGHUP a request to read the configuration again rather than the
  // end of the process (the gateway's); unset: nothing to do.
  std::function<void()> catch_reload = {};
  // True once per such request since the last call; unset means never.
  std::function<bool()> reload_requested = {};

  void CatchStop() const {
    if (catch_stop) catch_stop();
  }
  bool StopRequested() const { return stop_requested && stop_requested(); }
  void CatchReload() const {
    if (catch_reload) catch_reload();
  }
  bool ReloadRequested() const { return reload_requested && reload_requested(); }
};

}  // namespace korvane::cli
