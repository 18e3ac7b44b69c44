// SPDX-License-Identifier: MIT
// The serial port: one open port is one handle; every operation takes the
// handle from its caller and keeps no state of its own. The platform code lives
// in serial_port_linux.cpp and serial_port_win32.cpp; this header is the same
// on both. The millisecond tick and deadlines are ticks.h's, the POSIX
// descriptor helpers descriptors.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/rs485.h"

namespace serial {

// The operating system's handle of an open port: a file descriptor on POSIX,
// a HANDLE on Windows. InvalidHandle means "no port is open".
using Handle = std::intptr_t;
inline constexpr Handle InvalidHandle = -1;

// The device that port number `number` names, or an empty string when it
// names none. POSIX: $KORVANE_COM<n> when set and not empty, else
// /dev/ttyS<n-1> for n >= 1. Windows: \\.\COM<n> for n >= 1.
std::string ComDeviceName(std::int32_t number);

// The reason OpenComDevice gives for a path that is not a terminal (a regular
// file, a FIFO, a directory, /dev/null): such a path is refused before a
// byte is read or written.
inline constexpr const char* NotSerialDevice = "not a serial device";

// A device's line settings as the open found them, so that the close can
// give a terminal back as it was (echo, line editing, speed): the settings
// the library needs hold only while it holds the port. Nothing is put back
// when `saved` is false (they could not be read; always on Windows, where
// the open port's own record keeps them and its close gives them back).
struct LineSettings {
  bool saved = false;
  alignas(8) unsigned char bytes[64] = {};  // the platform's record, opaque here
  // The driver's RS-485 settings before a `kernel` open changed them.
  bool rs485_saved = false;
  alignas(8) unsigned char rs485_bytes[32] = {};
};

// Opens `device` with 8N1, no flow control, DTR and RTS off, and `baud`.
// Returns InvalidHandle when the device cannot be opened; `why`, when given,
// then receives the reason in words ("device is busy", "no such device",
// "not a serial device (a regular file)"). On POSIX only a terminal opens (a
// serial port, a USB adapter, a pseudo-terminal): what the path names is
// looked at before it is opened, so that a FIFO or a file is never opened at
// all; its descriptor is never 0, 1 or 2. A baud rate the driver refuses
// leaves the port open at its old speed. `before`, when given, receives the
// settings the device had, for CloseComPort.
Handle OpenComDevice(const std::string& device, std::int32_t baud, std::string* why = nullptr,
                     LineSettings* before = nullptr);

// OpenComDevice with RS-485 direction control (os/rs485.h). Off opens exactly
// as above. `kernel` (Linux) asks the driver with TIOCSRS485 and reads the
// setting back with TIOCGRS485; `rts` (Linux) checks that RTS can be switched
// and puts it at its receive level; on Windows both ask the driver to toggle
// RTS around each write (RTS_CONTROL_TOGGLE), read back with GetCommState.
// A setting the device cannot take, or did not take as asked, is an open
// that fails, with `why` naming it: the port is closed again.
Handle OpenComDevice(const std::string& device, std::int32_t baud, const Rs485& rs485, std::string* why,
                     LineSettings* before = nullptr);

// OpenComDevice of ComDeviceName(number); InvalidHandle when it names no device.
Handle OpenComPort(std::int32_t number, std::int32_t baud, std::string* why = nullptr, LineSettings* before = nullptr);

// Closes a valid handle, first giving the device back `restore` when given
// and saved; does nothing for InvalidHandle.
void CloseComPort(Handle handle, const LineSettings* restore = nullptr);

// Writes every byte of `bytes` (no terminator). True exactly when all went out;
// false for InvalidHandle. An empty text is true.
bool Write(Handle handle, std::string_view bytes);

// Number of received bytes waiting to be read; 0 for InvalidHandle or on error.
// Never blocks.
std::uint32_t BytesWaiting(Handle handle);

// Reads exactly the bytes that BytesWaiting reports, in one read, and returns
// them all (zero bytes included). Empty when nothing is waiting.
std::string ReadComString(Handle handle);

// Reads exactly `count` bytes that BytesWaiting or WaitBytes has just
// reported, in one read, without asking for the count again; returns what the
// read delivered.
std::string ReadComString(Handle handle, std::uint32_t count);

// Blocks until bytes are waiting or `milliseconds` have passed, whichever comes
// first, and returns how many are waiting then (0 when none came). Never
// spins: a device that reports readiness with nothing to read (hung up,
// unplugged) makes it sleep instead.
std::uint32_t WaitBytes(Handle handle, std::uint32_t milliseconds);

#if !defined(_WIN32)
// POSIX: the system calls under an open serial line, one table, so that a
// test can record each call with its time, or answer for a driver. OsCalls()
// is the operating system's.
struct SystemCalls {
  int (*ioctl)(int fd, unsigned long request, void* argument);
  long (*write)(int fd, const char* bytes, std::size_t size);
  long (*read)(int fd, char* buffer, std::size_t size);
  int (*wait)(int fd, short events, std::uint32_t milliseconds);  // as fds::WaitFd
  int (*drain)(int fd);                                           // tcdrain: the last stop bit is out
  void (*pause_us)(std::uint32_t microseconds);                   // a delay that does not overshoot
};
const SystemCalls& OsCalls() noexcept;

// POSIX: the functions of an open line, each through `os`. The ones above
// without it use OsCalls().
Handle OpenComDevice(const std::string& device, std::int32_t baud, const Rs485& rs485, const SystemCalls& os,
                     std::string* why, LineSettings* before);
void CloseComPort(Handle handle, const LineSettings* restore, const SystemCalls& os);
std::uint32_t BytesWaiting(Handle handle, const SystemCalls& os);
std::string ReadComString(Handle handle, std::uint32_t count, const SystemCalls& os);

// POSIX: writes `bytes` as Write does; in `rts` mode the direction is
// switched around them: RTS to its send level, the delay before, the bytes,
// the drain (the last stop bit is out), the delay after, RTS back to its
// receive level, which it is given back even when the write failed. True
// exactly when every byte went out and RTS is back.
bool Write(Handle handle, std::string_view bytes, const Rs485& rs485, const SystemCalls& os);

// POSIX, in a process forked from the one that opened `handle`: closes this
// process's copy of the descriptor and nothing else. The settings, the
// exclusive hold and the lock stay with the opener's descriptor.
void ForsakeComPort(Handle handle);

// POSIX: why `path` cannot be a serial device, from what stat() says without
// opening anything: "not a serial device (a regular file)" (a directory, a
// FIFO, a socket); empty for a character device or a path that is not there.
std::string NotSerialDeviceReason(const std::string& path);

// POSIX: what one non-blocking read found.
enum class ReadNow { Bytes, Nothing, Gone };
// POSIX: one non-blocking read of at most `size` bytes into `buffer`: Bytes
// (`*got` of them), Nothing waiting, or Gone (end of file, hung up, EIO,
// ENODEV, ENXIO). Never blocks, never asks for the count first.
ReadNow ReadComNow(Handle handle, char* buffer, std::uint32_t size, std::uint32_t* got,
                   const SystemCalls& os = OsCalls());

// POSIX: blocks until the device is readable (bytes, or a hang-up) or
// `milliseconds` have passed; true when it is readable. Nothing is read.
bool WaitComReadable(Handle handle, std::uint32_t milliseconds, const SystemCalls& os = OsCalls());

// POSIX: true when the device behind an open handle has gone away for good: hung up
// (the peer of a pseudo-terminal closed, a USB adapter pulled) with nothing
// left to read, or refusing every request with EIO, ENODEV or ENXIO. False
// for a device that is merely quiet. Never blocks.
bool ComLineGone(Handle handle, const SystemCalls& os = OsCalls());
#endif

}  // namespace serial
