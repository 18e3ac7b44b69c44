# SPDX-License-Identifier: MIT
"""korvane: read and set the channels of remote analog and digital I/O modules on one serial line.

    import korvane

    with korvane.Bus(port=2, baud=9600) as bus:
        print(bus.module(1).analog_in(3))    # sends #1A3$

    with korvane.Bus(device="/dev/ttyUSB0") as bus:    # or tcp://HOST:PORT, rfc2217://HOST:PORT
        ...

:class:`Bus` opens the library's one port; :meth:`Bus.module` gives a
:class:`Module`, whose methods are the channel operations and raise a
subclass of :class:`Error` when one fails. :mod:`korvane.raw` has the ten C
functions as they are. The library is ``KORVANE_LIBRARY`` when that is set,
else the installed libkorvane.so.1 (korvane.dll on Windows).
"""
from . import raw
from .bus import Bus, Module
from .errors import (BadReply, BusInUse, Error, InvalidArgument, LibraryNotFound, ModuleError, NoReply,
                     OutOfMemory, PortNotOpen)

__version__ = "1.2.0"

__all__ = [
    "Bus", "Module", "raw",
    "Error", "BadReply", "PortNotOpen", "ModuleError", "NoReply", "OutOfMemory", "InvalidArgument",
    "BusInUse", "LibraryNotFound",
]
