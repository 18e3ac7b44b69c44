// SPDX-License-Identifier: MIT
// The korvane tool as a function: main() hands it the words after the program
// name; the tests call it with their own streams and a scripted line. The
// program holds the command table: the subcommands (commands/) and the
// gateway (gateway/) sit on common/, and only the program sees them all.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/args.h"
#include "common/commands.h"
#include "common/io.h"

namespace korvane::cli {

// Runs one command line and returns the exit status.
int Main(std::span<const std::string> words, Io& io);

// The help texts, as --help prints them.
std::string ToolHelp();
std::string CommandHelp(std::string_view name);  // empty for an unknown command

// Every subcommand, in the order help lists them; the gateway's `serve` among
// them where it is built.
std::span<const Subcommand> Commands();
const Subcommand* FindCommand(std::string_view name);

// The options every subcommand that talks to modules takes.
std::vector<OptionUse> ConnectionOptions(std::string_view default_timeout = "3000");

}  // namespace korvane::cli
