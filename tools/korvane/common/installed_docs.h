// SPDX-License-Identifier: MIT
// Where the tool's help sends its reader for the rest: the documents as
// installed beside the running program, or as they are in the sources.
#pragma once

#include <string>
#include <string_view>

namespace korvane::cli {

// docs/NAME ("gateway.md") below the tree the running program was installed
// in (PREFIX/share/doc/korvane/docs/NAME, found from the program's own path),
// when it is there; else "docs/NAME", as in the sources and the build tree.
std::string DocumentPath(std::string_view name);

}  // namespace korvane::cli
