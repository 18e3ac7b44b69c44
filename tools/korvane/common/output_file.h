// SPDX-License-Identifier: MIT
// The files a command writes: one it appends its output to (watch --csv),
// opened without waiting for anyone (a FIFO that no process reads would hold
// a plain open until one comes), and one it writes whole (scan
// --write-config), which appears complete or not at all.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace korvane::cli {

// Opens `path` to append to, creating it if need be. Empty on success, else
// why not ("no process reads the FIFO", "Permission denied").
std::string OpenForAppend(const std::string& path, std::ofstream& file);

// How WriteWholeFile went.
enum class WriteOutcome { Written, Exists, Failed };

// Writes `text` to a new file beside `path` and renames it to `path`, so that
// `path` never holds part of it. Without `replace` an existing `path` is left
// as it is (Exists), also one that appears while the text is written.
// `private_file` makes the file readable by its owner alone (what it holds
// is a secret); otherwise it gets the usual mode less the umask. `why` says
// what failed.
WriteOutcome WriteWholeFile(const std::string& path, std::string_view text, bool replace, bool private_file,
                            std::string* why);

// Why a file cannot be written at `path` (its folder missing or not
// writable, a folder there); empty when it may be. Checked before work
// whose result goes there, so that the work is not done in vain.
std::string CannotWriteAt(const std::string& path);

}  // namespace korvane::cli
