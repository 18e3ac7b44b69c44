// SPDX-License-Identifier: MIT
// `korvane serve --config FILE`: the modules of a plant on an MQTT broker.
// config.h reads the file, gateway.h runs the broker connection and a
// poller per line until a stop; this file reads the configuration, says what
// it means (--check) and runs the gateway.
#pragma once

#include "common/commands.h"
#include "gateway/config.h"

namespace korvane::cli::serve {

// The entry of `serve` in the command table.
const Subcommand& ServeCommand();

int RunServe(const Args& args, Io& io);

}  // namespace korvane::cli::serve
