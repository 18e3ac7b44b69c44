// SPDX-License-Identifier: MIT
// Opening a file that a command appends its output to (watch --csv) without
// waiting for anyone: a FIFO that no process reads would hold a plain open
// until one comes.
#pragma once

#include <fstream>
#include <string>

namespace korvane::cli {

// Opens `path` to append to, creating it if need be. Empty on success, else
// why not ("no process reads the FIFO", "Permission denied").
std::string OpenForAppend(const std::string& path, std::ofstream& file);

}  // namespace korvane::cli
