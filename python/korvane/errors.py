# SPDX-License-Identifier: MIT
"""The errors korvane raises.

Every error is a :class:`Error`. A channel operation that the library
reports as failed raises the subclass of its status code; the error carries
that code, the C function (``operation``), the module address the frame was
sent to, the frame itself and the device it went to.
"""
from __future__ import annotations

from typing import Dict, Optional, Type


class Error(Exception):
    """Base of every error of the korvane package.

    Attributes, ``None`` where they do not apply:

    - ``status``: the status code the library returned (see the subclasses);
    - ``operation``: the C function called, for example ``"ADIn"``;
    - ``address``: the module address the frame was sent to;
    - ``frame``: the frame, for example ``"#1A3$"``;
    - ``device``: the device of the Bus, in words, for example
      ``"/dev/ttyUSB0"`` or ``"/dev/pts/3 (KORVANE_COM2)"``.
    """

    def __init__(self, message: str, *, status: Optional[int] = None, operation: Optional[str] = None,
                 address: Optional[int] = None, frame: Optional[str] = None, device: Optional[str] = None) -> None:
        super().__init__(message)
        self.status = status
        self.operation = operation
        self.address = address
        self.frame = frame
        self.device = device


class BadReply(Error):
    """Status -1: bytes came back, but neither the command's success shape nor "ER"."""

    code = -1
    meaning = "the reply was neither the command's success shape nor ER"


class PortNotOpen(Error):
    """The port is not open; nothing was sent.

    Status -2 from a channel operation: no port was open and opening the
    remembered one failed. Also raised when a :class:`korvane.Bus` cannot open
    its port (``operation`` is ``"InitPort"`` and ``status`` what it returned,
    -1), and, with status -2 and without calling the library, when a module
    of a closed Bus is called.
    """

    code = -2
    meaning = "no port is open and opening it failed; nothing was sent"


class ModuleError(Error):
    """Status -3: the module answered "ER" (a command or channel it cannot carry out)."""

    code = -3
    meaning = "the module answered ER"


class NoReply(Error):
    """Status -4: nothing came back within the library's 3000 ms wait."""

    code = -4
    meaning = "no reply within 3000 ms"


class OutOfMemory(Error):
    """Status -5: the library could not obtain memory."""

    code = -5
    meaning = "the library could not obtain memory"


class InvalidArgument(Error):
    """Status -6: a null pointer where the call needs a variable (through :mod:`korvane.raw`, ``None``);
    nothing was sent."""

    code = -6
    meaning = "a null pointer where the call needs a variable; nothing was sent"


class BusInUse(Error):
    """A :class:`korvane.Bus` is already open in this process.

    The library drives one port per process, so a second Bus would silently
    share the first one's port; close the open Bus first: it is ``bus``, and
    :meth:`korvane.Bus.current` returns it too.
    """

    def __init__(self, message: str, *, bus: object = None, **details: Optional[str]) -> None:
        super().__init__(message, **details)  # type: ignore[arg-type]
        self.bus = bus


class LibraryNotFound(Error):
    """libkorvane.so.1 (korvane.dll on Windows) could not be loaded.

    The message lists every place that was tried and why it failed.
    """


STATUS_ERRORS: Dict[int, Type[Error]] = {
    cls.code: cls for cls in (BadReply, PortNotOpen, ModuleError, NoReply, OutOfMemory, InvalidArgument)
}


def status_error(status: int, operation: str, address: int, frame: str, device: str) -> Error:
    """The error for a channel operation on `device` that returned `status` (not 0)."""
    cls = STATUS_ERRORS.get(status, Error)
    meaning = getattr(cls, "meaning", "an unknown status")
    return cls(f"{operation} {frame} to module {address} on {device}: {meaning} (status {status})",
               status=status, operation=operation, address=address, frame=frame, device=device)
