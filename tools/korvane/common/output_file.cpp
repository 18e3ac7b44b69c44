// SPDX-License-Identifier: MIT
#include "common/output_file.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace korvane::cli {

std::string OpenForAppend(const std::string& path, std::ofstream& file) {
#if !defined(_WIN32)
  // Without a reader a FIFO refuses a non-blocking open (ENXIO) at once. The
  // descriptor stays open while the stream opens the file, so that a reader
  // never sees the writers gone in between (an end of file).
  const int held = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (held < 0) return errno == ENXIO ? "no process reads the FIFO" : std::strerror(errno);
#endif
  file.open(path, std::ios::app);
#if !defined(_WIN32)
  ::close(held);
#endif
  if (!file) return "it cannot be opened for writing";
  return {};
}

}  // namespace korvane::cli
