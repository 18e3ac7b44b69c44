// SPDX-License-Identifier: MIT
// A subcommand as the command table holds it: its option table, help texts
// and entry point.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/args.h"
#include "common/io.h"

namespace korvane::cli {

// An exit status a subcommand can end with, and what it means there.
using ExitCode = std::pair<int, std::string_view>;

struct Subcommand {
  std::string_view name;
  std::string_view summary;  // one line, for the command list
  std::string description;   // a paragraph for the command's help
  std::vector<OptionUse> options;
  std::vector<std::string_view> examples;
  int (*run)(const Args& args, Io& io);
  bool uses_port = true;                  // takes --port N or --device PATH, exactly one
  std::string_view operand = {};          // the name of its one positional word ("FRAME"); empty: none
  std::vector<ExitCode> exit_codes = {};  // what its help lists; empty: every status of the tool
};

}  // namespace korvane::cli
