// SPDX-License-Identifier: MIT
#include "common/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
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

namespace {

// The folder that holds `path` and its name in it.
std::pair<std::string, std::string> Split(const std::string& path) {
#if defined(_WIN32)
  const std::size_t slash = path.find_last_of("/\\");
#else
  const std::size_t slash = path.find_last_of('/');
#endif
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string CannotWriteAt(const std::string& path) {
  if (path.empty()) return "no file name";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return "it is a folder";
  const std::string folder = Split(path).first;
  if (::stat(folder.c_str(), &info) != 0) return folder + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
#if !defined(_WIN32)
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return folder + ": " + std::strerror(errno);
#endif
  return {};
}

#if defined(_WIN32)

WriteOutcome WriteWholeFile(const std::string& path, std::string_view text, bool replace, bool, std::string* why) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      *why = "cannot write " + temp;
      out.close();
      DeleteFileA(temp.c_str());
      return WriteOutcome::Failed;
    }
  }
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExA(temp.c_str(), path.c_str(), flags) == 0) {
    const DWORD error = GetLastError();
    DeleteFileA(temp.c_str());
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return WriteOutcome::Exists;
    *why = "cannot rename " + temp + " to " + path + " (error " + std::to_string(error) + ")";
    return WriteOutcome::Failed;
  }
  return WriteOutcome::Written;
}

#else

namespace {

// Names tried for the temporary file before giving up: another writer's
// leftovers may hold a few.
constexpr int TemporaryNames = 100;

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

WriteOutcome WriteWholeFile(const std::string& path, std::string_view text, bool replace, bool private_file,
                            std::string* why) {
  const auto [folder, name] = Split(path);
  std::string temp;
  int fd = -1;
  // The kernel applies the umask to the mode of a file it creates.
  const mode_t mode = private_file ? 0600 : 0666;
  for (int n = 0; n < TemporaryNames && fd < 0; ++n) {
    temp = folder + "/." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *why = "cannot create a file in " + folder + ": " + std::strerror(errno);
    return WriteOutcome::Failed;
  }
  auto fail = [&](const std::string& what) {
    *why = what + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return WriteOutcome::Failed;
  };
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 || !written) {
    if (!written) errno = saved;
    return fail("cannot write " + temp);
  }
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename " + temp + " to " + path);
  } else if (::link(temp.c_str(), path.c_str()) == 0) {
    ::unlink(temp.c_str());
  } else if (errno == EEXIST) {
    ::unlink(temp.c_str());
    return WriteOutcome::Exists;
  } else {
    // A file system without hard links: the rename replaces, so look first.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      ::unlink(temp.c_str());
      return WriteOutcome::Exists;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename " + temp + " to " + path);
  }
  // The new name on disk too, not only the data.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return WriteOutcome::Written;
}

#endif

}  // namespace korvane::cli
