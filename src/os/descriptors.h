// SPDX-License-Identifier: MIT
// POSIX descriptors, a terminal's or a socket's: the wait for readiness, the
// write loop of a non-blocking descriptor, and keeping them off the standard
// streams.
#pragma once

#if !defined(_WIN32)
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fds {

// `fd` moved to a descriptor above 2 (close-on-exec), so that a host
// whose standard streams are closed never finds its port or socket on one of
// them; `fd` itself when it is above 2 already. -1 (and `fd` closed) when no
// descriptor is left.
int AboveStandardStreams(int fd);

// the write loop of a non-blocking descriptor, a terminal's or a
// socket's. `put` writes what it can (write(2), send(2)) and returns the
// count, or -1 with errno; while the kernel's buffer is full the loop waits
// for room, at most `stall_ms` each time. True when every byte went out.
// False on a stall (`*error` 0), on an error other than EAGAIN (`*error` its
// errno) or, with `hang_up_fails`, when the wait reports a hang-up or an
// error (`*error` 0).
using PutBytes = long (*)(int fd, const char* bytes, std::size_t size);
bool WriteAll(int fd, std::string_view bytes, PutBytes put, int stall_ms, bool hang_up_fails, int* error = nullptr);

// the wait of a descriptor, a terminal's or a socket's: polls `fd`
// for `events` until it reports them (or a hang-up or an error) or
// `milliseconds` have passed, once at least (with 0: has it now?); a
// signal restarts the wait for the time that is left. Greater than 0 when
// it reported, 0 when the time ran out, -1 with errno when poll failed.
int WaitFd(int fd, short events, std::uint32_t milliseconds);

}  // namespace fds
#endif
