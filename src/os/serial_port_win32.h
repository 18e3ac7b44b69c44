// SPDX-License-Identifier: MIT
// Windows-only parts of the serial port that tests reach directly.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include "os/serial_port.h"

namespace serial::win32 {

// The line settings OpenComDevice gives a port, applied to the DCB that
// GetCommState delivered: BaudRate = baud (as given), the whole 32-bit word of
// flag bits (fBinary..fAbortOnError and the reserved bits after them) cleared,
// ByteSize 8, Parity NOPARITY, StopBits ONESTOPBIT. Every other member is kept.
void ApplyLineSettings(DCB& dcb, std::int32_t baud) noexcept;

// The DCB's RTS control for RS-485 direction control: RTS_CONTROL_TOGGLE
// (the driver raises RTS around each write) when `toggle`, else
// RTS_CONTROL_DISABLE (held off), on a DCB ApplyLineSettings made.
void ApplyRtsControl(DCB& dcb, bool toggle) noexcept;
// The DCB's fRtsControl as GetCommState reads it back for `port`; -1 when
// it cannot be read. RtsControlName says it in the DCB's words.
int ReadBackRtsControl(HANDLE port) noexcept;
std::string RtsControlName(int control);

// The port record behind a Handle, in two halves that OpenComDevice and
// CloseComPort join: AdoptPort takes an open port handle over (reads its
// line settings and time-outs, applies its own line settings; closes it and
// returns InvalidHandle when memory runs out), ReleasePort writes the line
// settings (SetCommState) and time-outs found at adoption back, as far as the
// driver takes them, frees the record and hands the still open system handle
// back.
// `notes`, when given, receives the settings the driver refused (empty when none).
Handle AdoptPort(HANDLE port, std::int32_t baud, std::string* notes = nullptr) noexcept;
// AdoptPort, with the driver toggling RTS around each write
// (RTS_CONTROL_TOGGLE) when `toggle_rts`, for RS-485 direction control.
Handle AdoptPort(HANDLE port, std::int32_t baud, std::string* notes, bool toggle_rts) noexcept;
HANDLE ReleasePort(Handle handle) noexcept;

// The wait where the driver cannot wait: polls BytesWaiting, a few times
// back to back, then with Sleep(1) between polls (one timer tick on Windows).
std::uint32_t PollingWait(Handle handle, std::uint32_t milliseconds);

// The system handle of an open port; INVALID_HANDLE_VALUE for InvalidHandle.
HANDLE SystemHandle(Handle handle) noexcept;

}  // namespace serial::win32
