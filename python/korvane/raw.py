# SPDX-License-Identifier: MIT
"""The ten functions of the C interface, exactly as korvane.h declares them.

For code ported from other languages. Integers are passed as Python ints,
pointers as ``ctypes.byref(...)`` of a ``ctypes.c_int32`` (``c_float`` for
ADIn's value; a ``ctypes.c_int32 * 8`` array for AD8In), and every function
returns the library's status code; nothing is raised for a failed call. An
integer that does not fit in 32 bits raises ValueError instead of going to
the library truncated; every other argument reaches the library as it is
(a channel or state that :class:`korvane.Module` refuses included). The
library is the one :mod:`korvane` loads (``KORVANE_LIBRARY``, else the
installed one), and loaded on the first call.

After a status of -1, -3 or -4 the library sets ``*Address`` to -1: set it
again before the next call (the :class:`korvane.Module` methods do that for
you). See docs/reference.md for every write-back.

    >>> address, value = ctypes.c_int32(1), ctypes.c_float()
    >>> raw.InitPort(2, 9600)
    0
    >>> raw.ADIn(ctypes.byref(address), 3, ctypes.byref(value))   # sends #1A3$
    0
"""
from __future__ import annotations

import ctypes
from typing import Any

from ._checks import fits_int32 as _fits
from ._library import library

__all__ = [
    "InitPort", "ClosePort", "ADIn", "AD8In", "DAOut", "DigIn", "DigInExt", "Dig4In", "Dig16In", "DigOut",
    "StatusOk", "StatusBadReply", "StatusPortNotOpen", "StatusModuleError", "StatusNoReply", "StatusOutOfMemory",
    "StatusInvalidArgument", "library",
]

# The status codes of korvane.h.
StatusOk = 0
StatusBadReply = -1
StatusPortNotOpen = -2
StatusModuleError = -3
StatusNoReply = -4
StatusOutOfMemory = -5
StatusInvalidArgument = -6  # a null pointer (None) where the call needs a variable

# What ctypes accepts for an `int32_t *` (or `float *`) argument:
# ctypes.byref(x), ctypes.pointer(x), or the ctypes object itself.
Pointer = Any


def InitPort(Port: int, Baud: int) -> int:
    """Remembers Port and Baud and opens the port if none is open: 0, or -1 when it cannot be opened."""
    return library().InitPort(_fits("Port", Port), _fits("Baud", Baud))


def ClosePort() -> int:
    """Closes the port; always 0. The next channel operation reopens the remembered one."""
    return library().ClosePort()


def ADIn(Address: Pointer, Channel: int, Value: Pointer) -> int:
    """Analog input: sends ``#<a>A<ch>$``; ``*Value`` (a c_float) is -1.0 unless the call succeeds."""
    return library().ADIn(Address, _fits("Channel", Channel), Value)


def AD8In(Address: Pointer, Values: ctypes.Array) -> int:
    """Analog inputs 0-7 in one exchange: sends ``#<a>L$``; ``Values`` (c_int32 * 8) untouched on failure."""
    return library().AD8In(Address, Values)


def DAOut(Address: Pointer, Channel: int, Value: float) -> int:
    """Analog output: sends ``#<a>D<ch><value>$``, Value rounded half to even, at least four digits."""
    return library().DAOut(Address, _fits("Channel", Channel), Value)


def DigIn(Address: Pointer, Channel: int, State: Pointer) -> int:
    """Digital input: sends ``#<a>E<ch>$``; ``*State`` untouched on failure."""
    return library().DigIn(Address, _fits("Channel", Channel), State)


def DigInExt(Address: Pointer, Channel: int, State: Pointer) -> int:
    """Extended digital input: sends ``#<a>U<ch>$``; ``*State`` untouched on failure."""
    return library().DigInExt(Address, _fits("Channel", Channel), State)


def Dig4In(Address: Pointer, Bits: Pointer) -> int:
    """The 4-bit input word: sends ``#<a>F$``; ``*Bits`` untouched on failure."""
    return library().Dig4In(Address, Bits)


def Dig16In(Address: Pointer, Bits: Pointer) -> int:
    """The 16-bit input word: sends ``#<a>V$``; ``*Bits`` untouched on failure."""
    return library().Dig16In(Address, Bits)


def DigOut(Address: Pointer, Channel: int, State: int) -> int:
    """Digital output: sends ``#<a>S<ch:2><state>$`` for channels up to 15, ``#<a>C<ch-16:2><state>$`` above."""
    return library().DigOut(Address, _fits("Channel", Channel), _fits("State", State))
