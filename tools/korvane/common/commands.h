// SPDX-License-Identifier: MIT
// The subcommands: their option tables, help texts and entry points.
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

struct Command {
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

// Every subcommand, in the order help lists them.
std::span<const Command> Commands();
const Command* FindCommand(std::string_view name);

// The options every subcommand that talks to modules takes, and the entry points.
std::vector<OptionUse> ConnectionOptions(std::string_view default_timeout = "3000");

int RunAin(const Args& args, Io& io);
int RunAin8(const Args& args, Io& io);
int RunAout(const Args& args, Io& io);
int RunDin(const Args& args, Io& io);
int RunDinx(const Args& args, Io& io);
int RunDin4(const Args& args, Io& io);
int RunDin16(const Args& args, Io& io);
int RunDout(const Args& args, Io& io);
int RunSend(const Args& args, Io& io);
int RunPorts(const Args& args, Io& io);
int RunScan(const Args& args, Io& io);
int RunWatch(const Args& args, Io& io);

}  // namespace korvane::cli
