// u232 on Win32: a COM port opened for synchronous (non-overlapped) I/O.
//
// The port is used as the driver leaves it apart from the DCB fields below:
// its time-outs and queue sizes are never touched and it is never purged, so a
// host that configured them beforehand keeps its settings. Reads never block:
// ReadComString asks only for the bytes ClearCommError reports as waiting.
#include "u232/deadline.h"
#include "u232/u232.h"
#include "u232/u232_win32.h"

#include <cstddef>
#include <cstring>
#include <limits>

namespace u232 {
namespace {

HANDLE ToWin(Handle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
Handle FromWin(HANDLE handle) noexcept { return reinterpret_cast<Handle>(handle); }

static_assert(InvalidHandle == -1, "InvalidHandle must be INVALID_HANDLE_VALUE");

// The DCB keeps fBinary..fAbortOnError (and the reserved bits after them) in
// one 32-bit word right after BaudRate; it is cleared as a whole.
constexpr std::size_t FlagsWordOffset = offsetof(DCB, BaudRate) + sizeof(DWORD);
static_assert(offsetof(DCB, wReserved) == FlagsWordOffset + sizeof(DWORD),
              "the DCB flag bits fill exactly one 32-bit word after BaudRate");

// No flow control, DTR and RTS held off, no parity check, no error or null
// character handling, no abort on error; the driver's XonLim, XoffLim and
// special characters stay. A setting the driver refuses leaves the port as it
// was, and open.
void ConfigureLine(HANDLE port, std::int32_t baud) noexcept {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return;  // still a usable open port
  win32::ApplyLineSettings(dcb, baud);
  (void)SetCommState(port, &dcb);
}

std::string OpenFailureReason(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return "device is busy";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
      return "no such device";
    default:
      return "cannot open the device (Windows error " + std::to_string(error) + ")";
  }
}

// How many polls WaitComBytes makes back to back before it starts sleeping
// between them. Replies usually begin within a few polls of a finished write
// at high baud rates; past that the wait costs one Sleep(1) per poll.
constexpr int BusyPolls = 8;

}  // namespace

void win32::ApplyLineSettings(DCB& dcb, std::int32_t baud) noexcept {
  dcb.BaudRate = static_cast<DWORD>(baud);
  const std::uint32_t no_flags = 0;
  std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + FlagsWordOffset, &no_flags, sizeof no_flags);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
}

std::string ComDeviceName(std::int32_t number) {
  if (number < 1) return {};
  return "\\\\.\\COM" + std::to_string(number);
}

Handle OpenComDevice(const std::string& device, std::int32_t baud, std::string* why) {
  HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (why != nullptr) *why = OpenFailureReason(error);
    return InvalidHandle;
  }
  ConfigureLine(port, baud);
  if (why != nullptr) why->clear();
  return FromWin(port);
}

Handle OpenComPort(std::int32_t number, std::int32_t baud, std::string* why) {
  const std::string device = ComDeviceName(number);
  if (device.empty()) {
    if (why != nullptr) *why = "no such device";
    return InvalidHandle;
  }
  return OpenComDevice(device, baud, why);
}

void CloseComPort(Handle handle) {
  if (handle != InvalidHandle) CloseHandle(ToWin(handle));
}

bool WriteComString(Handle handle, std::string_view bytes) {
  if (handle == InvalidHandle) return false;
  if (bytes.empty()) return true;
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return false;
  const auto length = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!WriteFile(ToWin(handle), bytes.data(), length, &written, nullptr)) return false;
  return written == length;
}

std::uint32_t ComBytesWaiting(Handle handle) {
  if (handle == InvalidHandle) return 0;
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  if (!ClearCommError(ToWin(handle), &errors, &status)) return 0;
  return status.cbInQue;
}

std::string ReadComString(Handle handle) { return ReadComString(handle, ComBytesWaiting(handle)); }

std::string ReadComString(Handle handle, std::uint32_t count) {
  if (handle == InvalidHandle || count == 0) return {};
  std::string bytes(count, '\0');
  DWORD got = 0;
  if (!ReadFile(ToWin(handle), bytes.data(), count, &got, nullptr)) got = 0;
  bytes.resize(got);  // every byte read, zero bytes included
  return bytes;
}

std::uint32_t WaitComBytes(Handle handle, std::uint32_t milliseconds) {
  const Deadline deadline(TickCount(), milliseconds);
  for (int poll = 0;; ++poll) {
    if (const std::uint32_t waiting = ComBytesWaiting(handle); waiting > 0) return waiting;
    if (deadline.Reached(TickCount())) return 0;
    if (poll < BusyPolls) {
      SwitchToThread();  // gives way to a ready thread, else returns at once
    } else {
      Sleep(1);
    }
  }
}

std::uint32_t TickCount() { return GetTickCount(); }

}  // namespace u232
