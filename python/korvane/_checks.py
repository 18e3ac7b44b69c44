# SPDX-License-Identifier: MIT
"""The checks an argument passes before anything is sent: the 32-bit range of
the C interface, and the arguments whose frame a module would read as
another command (the limits of the library's C++ operations, in the same
words)."""
from __future__ import annotations

import ctypes
import math
import numbers
import operator
from typing import Any, Optional

INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1

# DAOut's channel field has no width: channel 12 with value 5 would go out
# as #<a>D120005$, output 1 set to 20005.
MAX_ANALOG_OUTPUT_CHANNEL = 9
# Above it the channel field of DigOut's C frame (channel - 16) outgrows its
# two digits: channel 116 with state 1 would go out as #<a>C1001$.
MAX_DIGITAL_OUTPUT_CHANNEL = 115


def int32(what: str, value: Any) -> int:
    """`value` as an int the C interface can take, else TypeError or ValueError."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    value = operator.index(value)
    if not INT32_MIN <= value <= INT32_MAX:
        raise ValueError(f"{what} {value} is outside the 32-bit range of the C interface")
    return value


def fits_int32(what: str, value: Any) -> Any:
    """`value` itself, unless it is an integer outside the 32-bit range (ValueError): ctypes
    would pass only its low 32 bits. Anything else is for ctypes to take or refuse."""
    try:
        number = operator.index(value)
    except TypeError:
        return value
    if not INT32_MIN <= number <= INT32_MAX:
        raise ValueError(f"{what} {number} does not fit in the 32 bits of the C interface "
                         f"({INT32_MIN} to {INT32_MAX}); it is not truncated")
    return value


def _refuse(reason: Optional[str]) -> None:
    if reason is not None:
        raise ValueError(f"{reason}: a module would read its frame as another command; nothing was sent")


def input_channel(what: str, channel: int) -> None:
    """A channel of analog_in, digital_in or digital_in_ext ("analog input"...): not negative."""
    _refuse(f"{what} channel {channel} is below 0" if channel < 0 else None)


def analog_output(channel: int) -> None:
    """A channel of analog_out: 0-9."""
    _refuse(f"analog output channel {channel} is outside 0-{MAX_ANALOG_OUTPUT_CHANNEL}"
            if not 0 <= channel <= MAX_ANALOG_OUTPUT_CHANNEL else None)


def digital_output(channel: int, state: int) -> None:
    """A channel and state of digital_out: 0-115, and 0 or 1."""
    if not 0 <= channel <= MAX_DIGITAL_OUTPUT_CHANNEL:
        _refuse(f"digital output channel {channel} is outside 0-{MAX_DIGITAL_OUTPUT_CHANNEL}")
    _refuse(f"digital output state {state} is neither 0 nor 1" if state not in (0, 1) else None)


def _value_text(value: float) -> str:
    """A value as the refusal names it: a whole number below 10**15 in full, else nine digits."""
    if math.isfinite(value) and abs(value) < 1e15 and value == math.floor(value):
        return "%.0f" % value
    return "%.9g" % value


def analog_value(value: float) -> None:
    """A value of analog_out: finite, and its C float, rounded, within 32 bits (else it would
    go out clamped, or NaN as 0000)."""
    if not math.isfinite(value):
        raise ValueError(f"analog output value {_value_text(value)} is not a finite number; nothing was sent")
    single = ctypes.c_float(value).value
    if not math.isfinite(single) or not INT32_MIN <= round(single) <= INT32_MAX:
        raise ValueError(f"analog output value {_value_text(value)} does not fit in 32 bits after rounding "
                         f"({INT32_MIN} to {INT32_MAX}); nothing was sent")


def seconds(what: str, value: Any, most: float) -> float:
    """A number of seconds from 0 to `most`, as a float; TypeError or ValueError otherwise."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:
        number = float("inf")
    if not 0 <= number <= most:
        raise ValueError(f"{what} must be a number of seconds from 0 to {most:g}, not {value!r}")
    return number
