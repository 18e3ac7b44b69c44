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

int OsIoctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }
long OsWrite(int fd, const char* bytes, std::size_t size) { return write(fd, bytes, size); }
long OsRead(int fd, char* buffer, std::size_t size) { return read(fd, buffer, size); }
int OsDrain(int fd) {
  int result;
  do {
    result = ioctl(fd, TCSBRK, 1);  // tcdrain()
  } while (result != 0 && errno == EINTR);
  return result;
}

// A sleep wakes late by up to a scheduler's slice; the last stretch of a
// delay is spent watching the clock instead, so that RTS is not released late.
constexpr std::uint64_t SpinTailNs = 200000;

std::uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void OsPauseUs(std::uint32_t microseconds) {
  const std::uint64_t until = MonotonicNs() + std::uint64_t{microseconds} * 1000u;
  if (microseconds * 1000ull > SpinTailNs) {
    const std::uint64_t sleep_ns = microseconds * 1000ull - SpinTailNs;
    timespec pause{static_cast<time_t>(sleep_ns / 1000000000u), static_cast<long>(sleep_ns % 1000000000u)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  while (MonotonicNs() < until) {
  }
}

constexpr SystemCalls TheOs{OsIoctl, OsWrite, OsRead, fds::WaitFd, OsDrain, OsPauseUs};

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
void ConfigureLine(int fd, std::int32_t baud, std::string* notes, const SystemCalls& os) {
  termios2 tio{};
  if (const int error = ErrorOf(os.ioctl(fd, TCGETS2, &tio)); error != 0) {  // settings unchanged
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
  NoteRefused(notes, ErrorOf(os.ioctl(fd, TCSETS2, &tio)), "raw 8N1 (TCSETS2)");

  if (baud > 0) {
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER;  // input speed follows the output speed
    tio.c_ospeed = static_cast<speed_t>(baud);
    tio.c_ispeed = static_cast<speed_t>(baud);
    const int error = ErrorOf(os.ioctl(fd, TCSETS2, &tio));
    NoteRefused(notes, error, "the baud rate " + std::to_string(baud) + " (TCSETS2)");
  }

  // A pseudo-terminal has no modem lines (ENOTTY): not an error.
  int lines = ModemDtr | ModemRts;
  if (const int error = ErrorOf(os.ioctl(fd, TIOCMBIC, &lines)); error != ENOTTY) {
    NoteRefused(notes, error, "dropping DTR and RTS (TIOCMBIC)");
  }

  // USB adapters otherwise hold received bytes back for several milliseconds.
  // Only some drivers have the setting: a refusal costs latency, nothing else.
  serial_struct serial{};
  if (os.ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    (void)os.ioctl(fd, TIOCSSERIAL, &serial);  // optional, as above
  }
}

// What to do about a device that has no RS-485 mode of its own.
constexpr const char* NoKernelMode =
    "this device has no kernel RS-485 mode (%s); try the rts mode, which switches RTS around each frame from "
    "here, or an adapter that switches direction by itself (mode off)";

std::string Formatted(const char* pattern, const std::string& part) {
  std::string text(pattern);
  text.replace(text.find("%s"), 2, part);
  return text;
}

// The kernel's RS-485 delays are whole milliseconds; microseconds that are
// not a whole number of them cannot be asked for.
bool KernelDelayMs(std::uint32_t us, std::string_view which, std::uint32_t* ms, std::string* why) {
  if (us % 1000 != 0) {
    *why = std::string("the kernel's RS-485 delays are whole milliseconds: ") + std::string(which) + " " +
           std::to_string(us) + " µs is not one (give " + std::to_string(us / 1000 * 1000) + " or " +
           std::to_string((us / 1000 + 1) * 1000) + ")";
    return false;
  }
  *ms = us / 1000;
  return true;
}

// The driver's own RS-485 mode: asked with TIOCSRS485, then read back with
// TIOCGRS485; a flag or delay that came back other than asked fails the open
// and is named. The driver's settings before are kept in `before` for the close.
bool ConfigureKernelRs485(int fd, const Rs485& rs485, const SystemCalls& os, LineSettings* before, std::string* why) {
  std::uint32_t before_ms = 0;
  std::uint32_t after_ms = 0;
  if (!KernelDelayMs(rs485.delay_before_send_us, "delay_before_send_us", &before_ms, why) ||
      !KernelDelayMs(rs485.delay_after_send_us, "delay_after_send_us", &after_ms, why))
    return false;
  serial_rs485 found{};
  if (const int error = ErrorOf(os.ioctl(fd, TIOCGRS485, &found)); error != 0) {
    *why = Formatted(NoKernelMode, std::string("TIOCGRS485 refused: ") + std::strerror(error));
    return false;
  }
  if (before != nullptr) {
    static_assert(sizeof(serial_rs485) <= sizeof before->rs485_bytes);
    std::memcpy(before->rs485_bytes, &found, sizeof found);
    before->rs485_saved = true;
  }
  const bool high = rs485.rts_on_send == RtsLevel::High;
  serial_rs485 asked = found;
  asked.flags &= ~static_cast<__u32>(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
  asked.flags |= SER_RS485_ENABLED | (high ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
  asked.delay_rts_before_send = before_ms;
  asked.delay_rts_after_send = after_ms;
  if (const int error = ErrorOf(os.ioctl(fd, TIOCSRS485, &asked)); error != 0) {
    *why = error == ENOTTY || error == EINVAL
               ? Formatted(NoKernelMode, std::string("TIOCSRS485 refused: ") + std::strerror(error))
               : std::string("RS-485 kernel mode (TIOCSRS485) refused: ") + Reason(error);
    return false;
  }
  serial_rs485 back{};
  if (const int error = ErrorOf(os.ioctl(fd, TIOCGRS485, &back)); error != 0) {
    *why = std::string("reading RS-485 kernel mode back (TIOCGRS485) refused: ") + Reason(error);
    return false;
  }
  std::string differs;
  const auto note = [&differs](const std::string& what) { differs += (differs.empty() ? "" : "; ") + what; };
  if ((back.flags & SER_RS485_ENABLED) == 0) note("RS-485 mode is off");
  const bool back_on_send = (back.flags & SER_RS485_RTS_ON_SEND) != 0;
  const bool back_after_send = (back.flags & SER_RS485_RTS_AFTER_SEND) != 0;
  if (back_on_send != high || back_after_send == high)
    note(std::string("RTS on send is ") +
         (back_on_send && !back_after_send   ? "high"
          : !back_on_send && back_after_send ? "low"
                                             : "the same level as after it") +
         ", asked " + std::string(RtsLevelName(rs485.rts_on_send)));
  if (back.delay_rts_before_send != before_ms)
    note("the delay before send is " + std::to_string(back.delay_rts_before_send) + " ms, asked " +
         std::to_string(before_ms) + " ms");
  if (back.delay_rts_after_send != after_ms)
    note("the delay after send is " + std::to_string(back.delay_rts_after_send) + " ms, asked " +
         std::to_string(after_ms) + " ms");
  if (!differs.empty()) {
    *why = "the driver did not take RS-485 kernel mode as asked (read back with TIOCGRS485): " + differs;
    return false;
  }
  return true;
}

// RTS switched from here: the device must have the line, and it starts at
// its receive level.
bool ConfigureRtsRs485(int fd, const Rs485& rs485, const SystemCalls& os, std::string* why) {
  int lines = 0;
  if (const int error = ErrorOf(os.ioctl(fd, TIOCMGET, &lines)); error != 0) {
    *why = std::string("this device has no RTS line to switch (TIOCMGET refused: ") + std::strerror(error) +
           "); try the kernel mode, or an adapter that switches direction by itself (mode off)";
    return false;
  }
  int rts = ModemRts;
  const unsigned long receive = rs485.rts_on_send == RtsLevel::High ? TIOCMBIC : TIOCMBIS;
  if (const int error = ErrorOf(os.ioctl(fd, receive, &rts)); error != 0) {
    *why = std::string("setting RTS to its receive level refused: ") + Reason(error);
    return false;
  }
  return true;
}

}  // namespace

const SystemCalls& OsCalls() noexcept { return TheOs; }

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
  return OpenComDevice(device, baud, Rs485{}, TheOs, why, before);
}

Handle OpenComDevice(const std::string& device, std::int32_t baud, const Rs485& rs485, std::string* why,
                     LineSettings* before) {
  return OpenComDevice(device, baud, rs485, TheOs, why, before);
}

Handle OpenComDevice(const std::string& device, std::int32_t baud, const Rs485& rs485, const SystemCalls& os,
                     std::string* why, LineSettings* before) {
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
    before->saved = os.ioctl(fd, TCGETS2, &found) == 0;
    std::memcpy(before->bytes, &found, sizeof found);
  }
  // A device that refuses TIOCEXCL still opens (flock holds); the notes say so.
  std::string notes;
  NoteRefused(&notes, ErrorOf(os.ioctl(fd, TIOCEXCL, nullptr)), "exclusive access (TIOCEXCL)");
  ConfigureLine(fd, baud, &notes, os);
  if (rs485.on()) {
    std::string refused;
    const bool taken = rs485.mode == Rs485Mode::Kernel ? ConfigureKernelRs485(fd, rs485, os, before, &refused)
                                                       : ConfigureRtsRs485(fd, rs485, os, &refused);
    if (!taken) {
      CloseComPort(static_cast<Handle>(fd), before, os);
      if (why != nullptr) *why = std::move(refused);
      return InvalidHandle;
    }
  }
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

void CloseComPort(Handle handle, const LineSettings* restore) { CloseComPort(handle, restore, TheOs); }

void CloseComPort(Handle handle, const LineSettings* restore, const SystemCalls& os) {
  if (handle == InvalidHandle) return;
  if (restore != nullptr && restore->rs485_saved) {
    // The driver's RS-485 mode as it was before the open; a device gone refuses.
    serial_rs485 settings{};
    std::memcpy(&settings, restore->rs485_bytes, sizeof settings);
    (void)os.ioctl(Fd(handle), TIOCSRS485, &settings);
  }
  if (restore != nullptr && restore->saved) {
    // Without waiting for the output to drain: a peer that reads nothing
    // could hold the close forever. A device gone away refuses; nothing is lost.
    termios2 settings{};
    std::memcpy(&settings, restore->bytes, sizeof settings);
    (void)os.ioctl(Fd(handle), TCSETS2, &settings);
  }
  (void)os.ioctl(Fd(handle), TIOCNXCL, nullptr);  // the port is being closed: exclusive access ends with it anyway
  (void)close(Fd(handle));                        // nothing is left to flush or report after the last write
}

void ForsakeComPort(Handle handle) {
  if (handle != InvalidHandle) (void)close(Fd(handle));  // this process's copy only
}

bool Write(Handle handle, std::string_view bytes) { return Write(handle, bytes, Rs485{}, TheOs); }

bool Write(Handle handle, std::string_view bytes, const Rs485& rs485, const SystemCalls& os) {
  if (handle == InvalidHandle) return false;
  if (rs485.mode != Rs485Mode::Rts) return WriteAll(Fd(handle), bytes, os.write, WriteStallMs, true);
  // The driver sends while RTS is at its send level; the receiver hears the
  // module only once it is back, so it goes back the moment the last stop
  // bit is out, and whatever failed on the way.
  int rts = ModemRts;
  const bool high = rs485.rts_on_send == RtsLevel::High;
  const bool raised = os.ioctl(Fd(handle), high ? TIOCMBIS : TIOCMBIC, &rts) == 0;
  if (rs485.delay_before_send_us > 0) os.pause_us(rs485.delay_before_send_us);
  const bool written = raised && WriteAll(Fd(handle), bytes, os.write, WriteStallMs, true);
  const bool drained = written && os.drain(Fd(handle)) == 0;
  if (rs485.delay_after_send_us > 0) os.pause_us(rs485.delay_after_send_us);
  const bool back = os.ioctl(Fd(handle), high ? TIOCMBIC : TIOCMBIS, &rts) == 0;
  return written && drained && back;
}

std::uint32_t BytesWaiting(Handle handle) { return BytesWaiting(handle, TheOs); }

std::uint32_t BytesWaiting(Handle handle, const SystemCalls& os) {
  if (handle == InvalidHandle) return 0;
  int waiting = 0;
  if (os.ioctl(Fd(handle), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::uint32_t>(waiting);
}

std::string ReadComString(Handle handle) { return ReadComString(handle, BytesWaiting(handle)); }

std::string ReadComString(Handle handle, std::uint32_t count) { return ReadComString(handle, count, TheOs); }

std::string ReadComString(Handle handle, std::uint32_t count, const SystemCalls& os) {
  if (handle == InvalidHandle || count == 0) return {};
  std::string bytes(count, '\0');
  long got;
  do {
    got = os.read(Fd(handle), bytes.data(), count);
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

ReadNow ReadComNow(Handle handle, char* buffer, std::uint32_t size, std::uint32_t* got, const SystemCalls& os) {
  *got = 0;
  if (handle == InvalidHandle) return ReadNow::Gone;
  long n;
  do {
    n = os.read(Fd(handle), buffer, size);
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

bool WaitComReadable(Handle handle, std::uint32_t milliseconds, const SystemCalls& os) {
  // No time at all: not readable, without asking.
  if (handle == InvalidHandle || milliseconds == 0) return false;
  return os.wait(Fd(handle), POLLIN, milliseconds) > 0;
}

bool ComLineGone(Handle handle, const SystemCalls& os) {
  if (handle == InvalidHandle) return true;
  pollfd state{Fd(handle), POLLIN, 0};
  if (poll(&state, 1, 0) < 0) return false;
  if ((state.revents & POLLNVAL) != 0) return true;
  int waiting = 0;
  if (os.ioctl(Fd(handle), FIONREAD, &waiting) != 0) return errno == EIO || errno == ENODEV || errno == ENXIO;
  return (state.revents & (POLLHUP | POLLERR)) != 0 && waiting == 0;
}

}  // namespace serial

namespace ticks {

std::uint32_t TickCount() { return static_cast<std::uint32_t>(serial::MonotonicMs()); }

}  // namespace ticks
