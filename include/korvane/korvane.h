// SPDX-License-Identifier: MIT
/*
 * korvane.h - the C interface of korvane: read and set the channels of remote
 * analog and digital I/O modules that share one serial line.
 *
 * The library drives one port per process. InitPort names it; every channel
 * operation sends one ASCII frame to the module at *Address, waits up to
 * 3000 ms for its reply and returns a status code (see KorvaneStatus). Calls
 * are serialised inside the library, so several host threads may call at once.
 *
 * On a failed exchange (StatusBadReply, StatusModuleError, StatusNoReply) the
 * library sets *Address to -1: set it again before the next call.
 */
#ifndef KORVANE_H
#define KORVANE_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KORVANE_CALL __stdcall
#else
#define KORVANE_CALL
#endif

#if defined(_WIN32)
#define KORVANE_API
#elif defined(__GNUC__)
#define KORVANE_API __attribute__((visibility("default")))
#else
#define KORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by the channel operations. */
enum KorvaneStatus {
  StatusOk = 0,              /* the reply had the command's success shape; outputs are set */
  StatusBadReply = -1,       /* bytes came back, but neither the success shape nor "ER" */
  StatusPortNotOpen = -2,    /* no port is open and opening the remembered one failed; nothing was sent */
  StatusModuleError = -3,    /* the module answered "ER" */
  StatusNoReply = -4,        /* nothing was received within the 3000 ms wait */
  StatusOutOfMemory = -5,    /* the library could not obtain memory; nothing was written back */
  StatusInvalidArgument = -6 /* a null pointer where the call needs a variable: nothing was sent,
                                nothing written, the port not opened */
};

/* Remembers Port and Baud and opens the port if none is open.
 * 0 when a port is open afterwards, -1 when it could not be opened.
 * While a port is open, the new numbers take effect only after ClosePort. */
KORVANE_API int32_t KORVANE_CALL InitPort(int32_t Port, int32_t Baud);

/* Closes the port. Always 0. The next channel operation reopens it. */
KORVANE_API int32_t KORVANE_CALL ClosePort(void);

/* Analog input: frame #<a>A<ch>$; *Value is -1.0 unless the call succeeds. */
KORVANE_API int32_t KORVANE_CALL ADIn(int32_t *Address, int32_t Channel, float *Value);

/* Eight analog inputs in one exchange: frame #<a>L$; Values untouched on failure. */
KORVANE_API int32_t KORVANE_CALL AD8In(int32_t *Address, int32_t Values[8]);

/* Analog output: frame #<a>D<ch><value, 4 digits at least>$; Value rounded half to even. */
KORVANE_API int32_t KORVANE_CALL DAOut(int32_t *Address, int32_t Channel, float Value);

/* Digital input: frame #<a>E<ch>$; *State untouched on failure. */
KORVANE_API int32_t KORVANE_CALL DigIn(int32_t *Address, int32_t Channel, int32_t *State);

/* Extended digital input: frame #<a>U<ch>$; *State untouched on failure. */
KORVANE_API int32_t KORVANE_CALL DigInExt(int32_t *Address, int32_t Channel, int32_t *State);

/* 4-bit digital input word: frame #<a>F$; *Bits untouched on failure. */
KORVANE_API int32_t KORVANE_CALL Dig4In(int32_t *Address, int32_t *Bits);

/* 16-bit digital input word: frame #<a>V$; *Bits untouched on failure. */
KORVANE_API int32_t KORVANE_CALL Dig16In(int32_t *Address, int32_t *Bits);

/* Digital output: channels up to 15 as #<a>S<ch,2 digits><state>$,
 * channels 16 and up as #<a>C<ch-16,2 digits><state>$. */
KORVANE_API int32_t KORVANE_CALL DigOut(int32_t *Address, int32_t Channel, int32_t State);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_H */
