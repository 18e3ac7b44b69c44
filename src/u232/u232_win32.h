// Windows-only parts of u232 that tests reach directly.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace u232::win32 {

// The line settings OpenComDevice gives a port, applied to the DCB that
// GetCommState delivered: BaudRate = baud (as given), the whole 32-bit word of
// flag bits (fBinary..fAbortOnError and the reserved bits after them) cleared,
// ByteSize 8, Parity NOPARITY, StopBits ONESTOPBIT. Every other member is kept.
void ApplyLineSettings(DCB& dcb, std::int32_t baud) noexcept;

}  // namespace u232::win32
