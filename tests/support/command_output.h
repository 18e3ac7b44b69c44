// SPDX-License-Identifier: MIT
// Runs a shell command (a second process) and returns what it printed.
#pragma once

#include <cstdio>
#include <string>

namespace korvane::testing {

inline std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

}  // namespace korvane::testing
