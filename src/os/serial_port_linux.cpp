// SPDX-License-Identifier: MIT
// The serial line on Linux: termios2 (any baud rate), exclusive access through
// flock and TIOCEXCL, non-blocking reads of exactly what is waiting, and a
// poll-based wait.
//
// <asm/termbits.h> gives termios2 and BOTHER but clashes with glibc's
// <termios.h>, so this file uses the kernel's interface only.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "os/descriptors.h"
#include "os/serial_port.h"
#include "os/ticks.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace serial {

using fds::AboveStandardStreams;
using fds::WaitFd;
using fds::WriteAll;
using ticks::Deadline;
using ticks::TickCount;

namespace {

constexpr int ModemDtr = 0x002;  // TIOCM_DTR
constexpr int ModemRts = 0x004;  // TIOCM_RTS

// How long to sleep when the device reports readiness but has nothing to read
// (a hung-up or unplugged device), so that the wait does not spin.
constexpr int DeadDeviceNapMs = 10;

// The longest a write may make no progress before it is given up.
constexpr int WriteStallMs = 1000;

int Fd(Handle handle) { return static_cast<int>(handle); }

std::string Reason(int error) {
  switch (error) {
    case EBUSY:
    case EWOULDBLOCK:
      return "device is busy";
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return "no such device";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return std::strerror(error);
  }
}

std::uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void NapMs(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// What stat() found where a serial device was expected, in the tool's words.
std::string DeviceKindReason(mode_t mode) {
  const char* what = S_ISREG(mode)    ? "a regular file"
                     : S_ISDIR(mode)  ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a character device";
  return std::string(NotSerialDevice) + " (" + what + ")";
}

// The OS error of a call's result: 0 when it succeeded.
int ErrorOf(int result) { return result == 0 ? 0 : errno; }

// Adds "what refused: the OS error" to `notes` when a call that matters was
// refused (`error` is its ErrorOf).
void NoteRefused(std::string* notes, int error, std::string_view what) {
  if (error == 0 || notes == nullptr) return;
  if (!notes->empty()) *notes += "; ";
  *notes += std::string(what) + " refused: " + Reason(error);
}

// Raw 8N1, receiver on, modem lines ignored, no flow control, no hang-up on
// close; then the baud rate in a second step, so that a rate the driver
// refuses leaves the port configured at its old speed. What the device
// refuses goes into `notes` ("the baud rate (TCSETS2) refused: Invalid
// argument"); the port opens all the same.
void ConfigureLine(int fd, std::int32_t baud, std::string* notes) {
  termios2 tio{};
  if (const int error = ErrorOf(ioctl(fd, TCGETS2, &tio)); error != 0) {  // settings unchanged
    NoteRefused(notes, error, "reading the settings (TCGETS2)");
    return;
  }
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IUCLC | IMAXBEL);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  NoteRefused(notes, ErrorOf(ioctl(fd, TCSETS2, &tio)), "raw 8N1 (TCSETS2)");

  if (baud > 0) {
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER;  // input speed follows the output speed
    tio.c_ospeed = static_cast<speed_t>(baud);
    tio.c_ispeed = static_cast<speed_t>(baud);
    const int error = ErrorOf(ioctl(fd, TCSETS2, &tio));
    NoteRefused(notes, error, "the baud rate " + std::to_string(baud) + " (TCSETS2)");
  }

  // A pseudo-terminal has no modem lines (ENOTTY): not an error.
  int lines = ModemDtr | ModemRts;
  if (const int error = ErrorOf(ioctl(fd, TIOCMBIC, &lines)); error != ENOTTY) {
    NoteRefused(notes, error, "dropping DTR and RTS (TIOCMBIC)");
  }

  // USB adapters otherwise hold received bytes back for several milliseconds.
  // Only some drivers have the setting: a refusal costs latency, nothing else.
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    (void)ioctl(fd, TIOCSSERIAL, &serial);  // optional, as above
  }
}

}  // namespace

std::string ComDeviceName(std::int32_t number) {
  std::string variable = "KORVANE_COM" + std::to_string(number);
  if (const char* device = std::getenv(variable.c_str()); device != nullptr && device[0] != '\0') return device;
  if (number >= 1) return "/dev/ttyS" + std::to_string(number - 1);
  return {};
}

std::string NotSerialDeviceReason(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISCHR(info.st_mode)) return {};
  return DeviceKindReason(info.st_mode);
}

Handle OpenComDevice(const std::string& device, std::int32_t baud, std::string* why, LineSettings* before) {
  // What the path names is looked at first: opening a FIFO, even to refuse
  // it, would release a writer blocked on it (its data then lost), and
  // opening a file would touch its time of access.
  if (std::string refused = NotSerialDeviceReason(device); !refused.empty()) {
    if (why != nullptr) *why = std::move(refused);
    return InvalidHandle;
  }
  // O_NONBLOCK: a modem line waiting for carrier cannot hold the open;
  // O_NOCTTY: the device never becomes the host's terminal.
  int fd = AboveStandardStreams(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) {
    if (why != nullptr) *why = errno == EISDIR ? DeviceKindReason(S_IFDIR) : Reason(errno);
    return InvalidHandle;
  }
  // The path may have been changed between the look and the open: only a
  // terminal is a serial line, whatever was opened. Anything else is closed
  // again before a byte is read or written (and before the lock).
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || !isatty(fd)) {
    (void)close(fd);  // nothing was read or written: a failed close loses nothing
    if (why != nullptr)
      *why =
          S_ISCHR(info.st_mode) ? std::string(NotSerialDevice) + " (not a terminal)" : DeviceKindReason(info.st_mode);
    return InvalidHandle;
  }
  // Exclusive access, before any setting changes: flock for every process,
  // TIOCEXCL as well because it also stops opens that do not flock (root
  // ignores TIOCEXCL, hence both).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    (void)close(fd);  // the open already failed; its reason is the lock's
    if (why != nullptr) *why = Reason(error == EWOULDBLOCK ? EBUSY : error);
    return InvalidHandle;
  }
  if (before != nullptr) {
    static_assert(sizeof(termios2) <= sizeof before->bytes);
    termios2 found{};
    before->saved = ioctl(fd, TCGETS2, &found) == 0;
    std::memcpy(before->bytes, &found, sizeof found);
  }
  // A device that refuses TIOCEXCL still opens (flock holds); the notes say so.
  std::string notes;
  NoteRefused(&notes, ErrorOf(ioctl(fd, TIOCEXCL)), "exclusive access (TIOCEXCL)");
  ConfigureLine(fd, baud, &notes);
  // On success `why` carries what the device did not take, for the trace.
  if (why != nullptr) *why = std::move(notes);
  return static_cast<Handle>(fd);
}

Handle OpenComPort(std::int32_t number, std::int32_t baud, std::string* why, LineSettings* before) {
  std::string device = ComDeviceName(number);
  if (device.empty()) {
    if (why != nullptr) *why = "port " + std::to_string(number) + " names no device";
    return InvalidHandle;
  }
  Handle handle = OpenComDevice(device, baud, why, before);
  if (handle == InvalidHandle && why != nullptr) *why = device + ": " + *why;
  return handle;
}

void CloseComPort(Handle handle, const LineSettings* restore) {
  if (handle == InvalidHandle) return;
  if (restore != nullptr && restore->saved) {
    // Without waiting for the output to drain: a peer that reads nothing
    // could hold the close forever. A device gone away refuses; nothing is lost.
    termios2 settings{};
    std::memcpy(&settings, restore->bytes, sizeof settings);
    (void)ioctl(Fd(handle), TCSETS2, &settings);
  }
  (void)ioctl(Fd(handle), TIOCNXCL);  // the port is being closed: exclusive access ends with it anyway
  (void)close(Fd(handle));            // nothing is left to flush or report after the last write
}

void ForsakeComPort(Handle handle) {
  if (handle != InvalidHandle) (void)close(Fd(handle));  // this process's copy only
}

bool Write(Handle handle, std::string_view bytes) {
  if (handle == InvalidHandle) return false;
  return WriteAll(
      Fd(handle), bytes, [](int fd, const char* data, std::size_t size) -> long { return write(fd, data, size); },
      WriteStallMs, true);
}

std::uint32_t BytesWaiting(Handle handle) {
  if (handle == InvalidHandle) return 0;
  int waiting = 0;
  if (ioctl(Fd(handle), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::uint32_t>(waiting);
}

std::string ReadComString(Handle handle) { return ReadComString(handle, BytesWaiting(handle)); }

std::string ReadComString(Handle handle, std::uint32_t count) {
  if (handle == InvalidHandle || count == 0) return {};
  std::string bytes(count, '\0');
  ssize_t got;
  do {
    got = read(Fd(handle), bytes.data(), count);
  } while (got < 0 && errno == EINTR);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

std::uint32_t WaitBytes(Handle handle, std::uint32_t milliseconds) {
  if (handle == InvalidHandle) {
    NapMs(static_cast<int>(milliseconds < DeadDeviceNapMs ? milliseconds : DeadDeviceNapMs));
    return 0;
  }
  const Deadline deadline(TickCount(), milliseconds);
  for (;;) {
    const std::uint32_t now = TickCount();
    if (deadline.Reached(now)) return 0;
    const int left = Deadline::PollMs(milliseconds - deadline.Elapsed(now));
    pollfd input{Fd(handle), POLLIN, 0};
    int ready = poll(&input, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return 0;
    if (ready > 0) {
      if (const std::uint32_t waiting = BytesWaiting(handle); waiting > 0) return waiting;
    }
    // Readable with nothing to read, or poll failed: the device has gone away.
    // Sleep instead of spinning; the caller's deadline still ends the wait.
    NapMs(left < DeadDeviceNapMs ? left : DeadDeviceNapMs);
    return 0;
  }
}

ReadNow ReadComNow(Handle handle, char* buffer, std::uint32_t size, std::uint32_t* got) {
  *got = 0;
  if (handle == InvalidHandle) return ReadNow::Gone;
  ssize_t n;
  do {
    n = read(Fd(handle), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *got = static_cast<std::uint32_t>(n);
    return ReadNow::Bytes;
  }
  // A hung-up terminal reads as end of file; the far end of a closed
  // pseudo-terminal and an unplugged adapter as EIO, ENODEV or ENXIO.
  if (n == 0 || errno == EIO || errno == ENODEV || errno == ENXIO || errno == EBADF) return ReadNow::Gone;
  return ReadNow::Nothing;
}

bool WaitComReadable(Handle handle, std::uint32_t milliseconds) {
  // No time at all: not readable, without asking.
  if (handle == InvalidHandle || milliseconds == 0) return false;
  return WaitFd(Fd(handle), POLLIN, milliseconds) > 0;
}

bool ComLineGone(Handle handle) {
  if (handle == InvalidHandle) return true;
  pollfd state{Fd(handle), POLLIN, 0};
  if (poll(&state, 1, 0) < 0) return false;
  if ((state.revents & POLLNVAL) != 0) return true;
  int waiting = 0;
  if (ioctl(Fd(handle), FIONREAD, &waiting) != 0) return errno == EIO || errno == ENODEV || errno == ENXIO;
  return (state.revents & (POLLHUP | POLLERR)) != 0 && waiting == 0;
}

}  // namespace serial

namespace ticks {

std::uint32_t TickCount() { return static_cast<std::uint32_t>(serial::MonotonicMs()); }

}  // namespace ticks
