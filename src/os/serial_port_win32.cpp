// SPDX-License-Identifier: MIT
// The serial port on Win32: a COM port opened for synchronous (non-overlapped) I/O.
//
// A Handle points to a small record of the open port (PortRecord below): the
// system's handle, the line settings (DCB) and the read and write time-outs
// the port had at open, and the one byte that a wait may have read ahead.
//
// The wait blocks in the driver: it sets the read time-outs so that a ReadFile
// of one byte returns as soon as a byte arrives or the time is up, and holds
// the byte it read as the first byte of the next read. The write time-outs are
// never changed, and at close the port gets back the line settings and the
// time-outs it had at open, so that the next program to open it does not
// inherit ours; its queue sizes are never touched and it is never purged, so
// a host that configured the port beforehand keeps its settings. Where the
// time-outs cannot be read or set, the wait polls the driver instead.
//
// ReadComString never blocks: it asks the driver only for the bytes that
// ClearCommError reports as waiting.
#include "os/serial_port_win32.h"
#include "os/serial_port.h"
#include "os/ticks.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

namespace serial {

using ticks::Deadline;
using ticks::TickCount;
namespace {

// One open port.
struct PortRecord {
  HANDLE os;
  DCB own_line;         // the port's line settings as found at open
  bool own_line_known;  // `own_line` was read, so it is written back at close
  COMMTIMEOUTS own;     // the port's time-outs as found at open
  bool own_known;       // `own` was read, so it is written back at close
  bool driver_wait;     // the wait blocks in ReadFile (else it polls)
  bool holding;         // `held` is the first byte of the next read
  char held;
};

PortRecord* Record(Handle handle) noexcept { return reinterpret_cast<PortRecord*>(handle); }
Handle FromRecord(PortRecord* record) noexcept { return reinterpret_cast<Handle>(record); }

// The DCB keeps fBinary..fAbortOnError (and the reserved bits after them) in
// one 32-bit word right after BaudRate; it is cleared as a whole.
constexpr std::size_t FlagsWordOffset = offsetof(DCB, BaudRate) + sizeof(DWORD);
static_assert(offsetof(DCB, wReserved) == FlagsWordOffset + sizeof(DWORD),
              "the DCB flag bits fill exactly one 32-bit word after BaudRate");

// No flow control, DTR and RTS held off, no parity check, no error or null
// character handling, no abort on error; the driver's XonLim, XoffLim and
// special characters stay. `found` is what GetCommState read at open, null
// when it could not. A setting the driver refuses leaves the port as it
// was, and open; `notes` then says so, with the Windows error.
void ConfigureLine(HANDLE port, const DCB* found, std::int32_t baud, std::string* notes, bool toggle) noexcept {
  const char* refused = nullptr;
  if (found == nullptr) {
    refused = "reading the settings (GetCommState)";  // still a usable open port
  } else {
    DCB dcb = *found;
    win32::ApplyLineSettings(dcb, baud);
    win32::ApplyRtsControl(dcb, toggle);
    if (!SetCommState(port, &dcb)) refused = "the line settings (SetCommState)";
  }
  if (refused != nullptr && notes != nullptr) {
    const DWORD error = GetLastError();
    try {
      *notes = std::string(refused) + " refused: Windows error " + std::to_string(error);
    } catch (...) {  // out of memory: the note is lost, the port stays open
    }
  }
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

// How many polls the polling wait makes back to back before it starts
// sleeping between them. Replies usually begin within a few polls of a
// finished write at high baud rates; past that the wait costs one Sleep(1) per
// poll, which lasts a whole timer tick (15.625 ms by default) on Windows.
constexpr int BusyPolls = 8;

// Bytes the driver has received and not yet delivered; 0 on error.
std::uint32_t DriverBytesWaiting(HANDLE port) noexcept {
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  if (!ClearCommError(port, &errors, &status)) return 0;
  return status.cbInQue;
}

// The read time-outs of the wait, the port's own write time-outs: a ReadFile
// of one byte returns as soon as a byte is there, or after `ms` milliseconds.
COMMTIMEOUTS WaitTimeouts(const COMMTIMEOUTS& own, std::uint32_t ms) noexcept {
  COMMTIMEOUTS wait = own;
  wait.ReadIntervalTimeout = MAXDWORD;
  wait.ReadTotalTimeoutMultiplier = MAXDWORD;
  wait.ReadTotalTimeoutConstant = ms < 1 ? 1 : ms >= MAXDWORD ? MAXDWORD - 1 : ms;
  return wait;
}

// Waits in the driver for the first byte until `deadline`; true when one came
// (it is then held). False when the time is up or the driver cannot wait this
// way, which makes the port poll from then on.
bool DriverWait(PortRecord& port, const Deadline& deadline) noexcept {
  const std::uint32_t now = TickCount();
  if (deadline.Reached(now)) return false;
  COMMTIMEOUTS wait = WaitTimeouts(port.own, deadline.Remaining(now));
  if (!SetCommTimeouts(port.os, &wait)) {
    port.driver_wait = false;
    return false;
  }
  char byte = 0;
  DWORD got = 0;
  if (!ReadFile(port.os, &byte, 1, &got, nullptr)) {
    port.driver_wait = false;  // a failing device: the polling wait sleeps
    return false;
  }
  if (got != 1) return false;
  port.held = byte;
  port.holding = true;
  return true;
}

}  // namespace

void win32::ApplyLineSettings(DCB& dcb, std::int32_t baud) noexcept {
  dcb.BaudRate = static_cast<DWORD>(baud);
  const std::uint32_t no_flags = 0;
  std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + FlagsWordOffset, &no_flags, sizeof no_flags);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
}

void win32::ApplyRtsControl(DCB& dcb, bool toggle) noexcept {
  dcb.fRtsControl = toggle ? RTS_CONTROL_TOGGLE : RTS_CONTROL_DISABLE;
}

std::string win32::RtsControlName(int control) {
  switch (control) {
    case RTS_CONTROL_DISABLE:
      return "RTS_CONTROL_DISABLE";
    case RTS_CONTROL_ENABLE:
      return "RTS_CONTROL_ENABLE";
    case RTS_CONTROL_HANDSHAKE:
      return "RTS_CONTROL_HANDSHAKE";
    case RTS_CONTROL_TOGGLE:
      return "RTS_CONTROL_TOGGLE";
    default:
      return "nothing (GetCommState failed)";
  }
}

std::string ComDeviceName(std::int32_t number) {
  if (number < 1) return {};
  return "\\\\.\\COM" + std::to_string(number);
}

int win32::ReadBackRtsControl(HANDLE port) noexcept {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return -1;
  return static_cast<int>(dcb.fRtsControl);
}

namespace {

// Why `rs485` cannot be asked of a Windows driver, which only toggles RTS
// high around each write, with no delays; empty when it can.
std::string WindowsRs485Refusal(const Rs485& rs485) {
  if (rs485.rts_on_send == RtsLevel::Low)
    return "the Windows driver raises RTS while sending (RTS_CONTROL_TOGGLE): rts_on_send low cannot be asked";
  if (rs485.delay_before_send_us != 0 || rs485.delay_after_send_us != 0)
    return "the Windows driver switches RTS without delays (RTS_CONTROL_TOGGLE): give delays of 0 µs";
  return {};
}

}  // namespace

Handle win32::AdoptPort(HANDLE os, std::int32_t baud, std::string* notes) noexcept {
  return AdoptPort(os, baud, notes, false);
}

Handle win32::AdoptPort(HANDLE os, std::int32_t baud, std::string* notes, bool toggle_rts) noexcept {
  auto* port = new (std::nothrow) PortRecord{};
  if (port == nullptr) {
    (void)CloseHandle(os);  // the adoption failed already; nothing was sent on it
    return InvalidHandle;
  }
  port->os = os;
  port->own_line.DCBlength = sizeof port->own_line;
  port->own_line_known = GetCommState(os, &port->own_line) != FALSE;
  port->own_known = GetCommTimeouts(os, &port->own) != FALSE;
  port->driver_wait = port->own_known;
  ConfigureLine(os, port->own_line_known ? &port->own_line : nullptr, baud, notes, toggle_rts);
  return FromRecord(port);
}

HANDLE win32::ReleasePort(Handle handle) noexcept {
  if (handle == InvalidHandle) return INVALID_HANDLE_VALUE;
  PortRecord* port = Record(handle);
  const HANDLE os = port->os;
  // The port's own settings and time-outs back, as far as the driver takes
  // them: it is being closed, and a refusal leaves nothing to undo.
  if (port->own_line_known) (void)SetCommState(os, &port->own_line);
  if (port->own_known) (void)SetCommTimeouts(os, &port->own);
  delete port;
  return os;
}

std::uint32_t win32::PollingWait(Handle handle, std::uint32_t milliseconds) {
  const Deadline deadline(TickCount(), milliseconds);
  for (int poll = 0;; ++poll) {
    if (const std::uint32_t waiting = BytesWaiting(handle); waiting > 0) return waiting;
    if (deadline.Reached(TickCount())) return 0;
    if (poll < BusyPolls) {
      SwitchToThread();  // gives way to a ready thread, else returns at once
    } else {
      Sleep(1);
    }
  }
}

HANDLE win32::SystemHandle(Handle handle) noexcept {
  return handle == InvalidHandle ? INVALID_HANDLE_VALUE : Record(handle)->os;
}

// `before` stays empty: the port's record keeps what the open found, and
// CloseComPort gives it back.
Handle OpenComDevice(const std::string& device, std::int32_t baud, std::string* why, LineSettings* before) {
  return OpenComDevice(device, baud, Rs485{}, why, before);
}

Handle OpenComDevice(const std::string& device, std::int32_t baud, const Rs485& rs485, std::string* why,
                     LineSettings*) {
  if (rs485.on()) {
    if (std::string refused = WindowsRs485Refusal(rs485); !refused.empty()) {
      if (why != nullptr) *why = std::move(refused);
      return InvalidHandle;
    }
  }
  HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (why != nullptr) *why = OpenFailureReason(error);
    return InvalidHandle;
  }
  // On success `why` carries what the driver did not take, for the trace.
  std::string notes;
  const Handle handle = win32::AdoptPort(port, baud, &notes, rs485.on());
  if (handle != InvalidHandle && rs485.on()) {
    if (const int control = win32::ReadBackRtsControl(port); control != RTS_CONTROL_TOGGLE) {
      CloseComPort(handle);
      if (why != nullptr)
        *why = "the driver did not take RS-485 direction control (RTS_CONTROL_TOGGLE): GetCommState reads " +
               win32::RtsControlName(control) + " back";
      return InvalidHandle;
    }
  }
  if (why != nullptr) *why = handle == InvalidHandle ? "out of memory" : notes;
  return handle;
}

Handle OpenComPort(std::int32_t number, std::int32_t baud, std::string* why, LineSettings* before) {
  const std::string device = ComDeviceName(number);
  if (device.empty()) {
    if (why != nullptr) *why = "no such device";
    return InvalidHandle;
  }
  return OpenComDevice(device, baud, why, before);
}

void CloseComPort(Handle handle, const LineSettings*) {
  // Closing the port: nothing is left to report after the last write.
  if (handle != InvalidHandle) (void)CloseHandle(win32::ReleasePort(handle));
}

bool Write(Handle handle, std::string_view bytes) {
  if (handle == InvalidHandle) return false;
  if (bytes.empty()) return true;
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return false;
  const auto length = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!WriteFile(Record(handle)->os, bytes.data(), length, &written, nullptr)) return false;
  return written == length;
}

std::uint32_t BytesWaiting(Handle handle) {
  if (handle == InvalidHandle) return 0;
  const PortRecord& port = *Record(handle);
  return (port.holding ? 1 : 0) + DriverBytesWaiting(port.os);
}

std::string ReadComString(Handle handle) { return ReadComString(handle, BytesWaiting(handle)); }

std::string ReadComString(Handle handle, std::uint32_t count) {
  if (handle == InvalidHandle || count == 0) return {};
  PortRecord& port = *Record(handle);
  std::string bytes(count, '\0');
  DWORD first = 0;
  if (port.holding) {  // the byte the wait read comes first
    bytes[0] = port.held;
    port.holding = false;
    first = 1;
  }
  DWORD got = 0;
  if (count > first && !ReadFile(port.os, bytes.data() + first, count - first, &got, nullptr)) got = 0;
  bytes.resize(first + got);  // every byte read, zero bytes included
  return bytes;
}

std::uint32_t WaitBytes(Handle handle, std::uint32_t milliseconds) {
  const Deadline deadline(TickCount(), milliseconds);
  if (handle != InvalidHandle) {
    PortRecord& port = *Record(handle);
    if (const std::uint32_t waiting = BytesWaiting(handle); waiting > 0) return waiting;
    if (port.driver_wait && DriverWait(port, deadline)) return BytesWaiting(handle);
  }
  // No port, a driver that cannot wait, or a read that came back early.
  const std::uint32_t now = TickCount();
  return deadline.Reached(now) ? BytesWaiting(handle) : win32::PollingWait(handle, deadline.Remaining(now));
}

}  // namespace serial

namespace ticks {

std::uint32_t TickCount() { return GetTickCount(); }

}  // namespace ticks
