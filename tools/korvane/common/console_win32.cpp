// SPDX-License-Identifier: MIT
// The console on Windows: terminals by GetConsoleMode, stop requests by the
// console control handler (Ctrl-C, Ctrl-Break, closing the console).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "common/console.h"

namespace korvane::cli {
namespace {

std::atomic<bool> stop{false};

// Runs on a thread of its own that the system starts; the loop that asked
// for it sees the request at its next check (a reply wait lasts at most the
// timeout).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      stop = true;
      return TRUE;
    default:
      return FALSE;
  }
}

// A console handle; the redraws of watch need escape sequences, which
// Windows 10 and later understand once asked to.
bool IsConsole(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) return false;
  (void)SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

}  // namespace

bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }
bool StderrIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

void InstallStopHandlers() { (void)SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool StopRequested() { return stop.load(); }

// No hang-up signal on Windows: a reload comes from the broker alone.
void InstallReloadHandler() {}
bool TakeReloadRequest() { return false; }

// Windows has no SIGPIPE: a write to a closed pipe already fails.
void IgnoreBrokenPipe() {}

}  // namespace korvane::cli
