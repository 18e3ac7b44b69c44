// SPDX-License-Identifier: MIT
// What main() needs from the console it runs in; one platform file each
// (console_posix.cpp, console_win32.cpp).
#pragma once

namespace korvane::cli {

// Whether standard output and standard error are terminals (consoles).
bool StdoutIsTerminal();
bool StderrIsTerminal();

// Makes Ctrl-C (and SIGTERM, or closing the console) a request to stop that
// StopRequested() reports, instead of the end of the process.
void InstallStopHandlers();
bool StopRequested();
// Makes SIGHUP a request to reload that TakeReloadRequest() reports: true
// once per signal (or per burst of them) since the last call. Windows has
// no such signal: never.
void InstallReloadHandler();
bool TakeReloadRequest();

// Makes a write to a closed pipe an error that the writer sees (EPIPE)
// rather than the end of the process (SIGPIPE), so that the tool can exit
// with its own status for it.
void IgnoreBrokenPipe();

}  // namespace korvane::cli
