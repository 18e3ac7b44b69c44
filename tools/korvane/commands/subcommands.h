// SPDX-License-Identifier: MIT
// The subcommands' entry points, which the program's command table (cli.cpp)
// names.
#pragma once

#include "common/args.h"
#include "common/io.h"

namespace korvane::cli {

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
