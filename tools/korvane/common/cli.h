// SPDX-License-Identifier: MIT
// The korvane tool as a function: main() hands it the words after the program
// name; the tests call it with their own streams and a scripted line.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/io.h"

namespace korvane::cli {

// Runs one command line and returns the exit status.
int Main(std::span<const std::string> words, Io& io);

// The help texts, as --help prints them.
std::string ToolHelp();
std::string CommandHelp(std::string_view command);  // empty for an unknown command

std::string_view Version();

}  // namespace korvane::cli
