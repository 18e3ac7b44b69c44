// SPDX-License-Identifier: MIT
// The tool's version, as `korvane --version` prints it and the gateway
// announces it.
#pragma once

#include <string_view>

namespace korvane::cli {

std::string_view Version();

}  // namespace korvane::cli
