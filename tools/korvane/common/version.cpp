// SPDX-License-Identifier: MIT
#include "common/version.h"

namespace korvane::cli {

std::string_view Version() { return KORVANE_VERSION; }

}  // namespace korvane::cli
