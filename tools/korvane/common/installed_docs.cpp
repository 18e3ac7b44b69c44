// SPDX-License-Identifier: MIT
#include "common/installed_docs.h"

#include <filesystem>
#include <system_error>

namespace korvane::cli {

// Picks the path of a named document: the copy installed with the running program when that is a
// regular file, else a relative path under docs/.
std::string DocumentPath(std::string_view name) {
  std::string in_sources = "docs/" + std::string(name);
#if defined(_WIN32)
  return in_sources;
#else
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return in_sources;
  // PREFIX/bin/korvane -> PREFIX/share/doc/korvane/docs/NAME
  const std::filesystem::path installed = program.parent_path().parent_path() / "share/doc/korvane/docs" / name;
  // A check that fails counts as no file, because the error overload reports instead of throwing.
  return std::filesystem::is_regular_file(installed, error) ? installed.string() : in_sources;
#endif
}

}  // namespace korvane::cli
