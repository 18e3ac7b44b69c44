# SPDX-License-Identifier: MIT
"""The bus and its modules: the Pythonic layer over the C interface."""
from __future__ import annotations

import ctypes
import numbers
import os
import re
import socket
import sys
import stat
import threading
import time
import weakref
from types import TracebackType
from typing import Any, Callable, Iterable, List, Optional, Tuple, Type, Union

from . import _checks
from ._checks import int32 as _int32
from ._library import library
from .errors import BadReply, BusInUse, ModuleError, NoReply, PortNotOpen, status_error

# The Bus that has the library's one port, if any, held weakly so that a Bus
# the program lost can be collected (its finaliser closes the port), and the
# KORVANE_COM<n> it set with that variable's value before, for whoever closes
# the port after it; changed under _port_lock.
_port_lock = threading.Lock()
_open_bus: Optional["weakref.ref[Bus]"] = None
_open_borrowed: Optional[Tuple[str, Optional[str], str]] = None  # variable, value before, device

# The port numbers a Bus given a device may borrow, in this order: numbers
# that name no device of their own, so that a KORVANE_COM<n> removed behind
# the Bus's back leaves the library nothing to open rather than another device.
_BORROWED_PORTS = range(0, -100, -1)

# The longest settle of Bus.scan.
_MOST_SETTLE_SECONDS = 3600

# RS-485 direction control in the library's one-line form (docs/rs485.md):
# a mode, then KEY=VALUE items; the longest delay is a second.
_RS485_MODES = ("off", "kernel", "rts")
_RS485_ITEM = re.compile(r"(rts_on_send=(high|low)|delay_(before|after)_send_us=[0-9]{1,7})")
_MOST_RS485_DELAY_US = 1000000


def _rs485_form(rs485: Any) -> Optional[str]:
    """The one-line form of `rs485` for KORVANE_COM<n>_RS485; None for None. ValueError when malformed."""
    if rs485 is None:
        return None
    if not isinstance(rs485, str):
        raise TypeError(f"rs485 must be a str such as 'rts' or 'kernel,rts_on_send=low', not {type(rs485).__name__}")
    mode, *items = rs485.split(",")
    if mode not in _RS485_MODES:
        raise ValueError(f"rs485: unknown mode {mode!r} (off, kernel or rts)")
    for item in items:
        if not _RS485_ITEM.fullmatch(item):
            raise ValueError(f"rs485: {item!r} is not rts_on_send=high|low, delay_before_send_us=US or "
                             "delay_after_send_us=US")
        if item.startswith("delay") and int(item.split("=")[1]) > _MOST_RS485_DELAY_US:
            raise ValueError(f"rs485: {item!r}: a delay is 0 to {_MOST_RS485_DELAY_US} µs")
    if items and mode == "off":
        raise ValueError(f"rs485: {','.join(items)!r} needs the mode kernel or rts")
    return rs485


def _field(number: int, digits: int = 1) -> str:
    """A number as the library writes it into a frame: sign, then at least `digits` digits."""
    return ("-" if number < 0 else "") + str(abs(number)).zfill(digits)


def _analog_count(value: float) -> int:
    """The count DAOut sends for a value `_checks.analog_value` took: as a C float, rounded half to even."""
    return round(ctypes.c_float(value).value)


class Module:
    """One module on an open :class:`Bus`, at a fixed address; get one with :meth:`Bus.module`.

    Each method is one exchange: it sends the frame its docstring shows
    (``a`` the address, ``ch`` the channel), waits at most 3000 ms for the
    reply and returns the reading. A failed exchange raises
    :class:`~korvane.BadReply`, :class:`~korvane.ModuleError`,
    :class:`~korvane.NoReply`, :class:`~korvane.PortNotOpen` or
    :class:`~korvane.OutOfMemory`; the module keeps its address (each call
    hands the library a copy of it). An argument that is not an int in the
    32-bit range (a ``bool`` included) raises TypeError or ValueError before
    anything is sent, and so does one whose frame a module would read as
    another command (ValueError naming the limit): a negative channel, an
    analog output channel outside 0-9, a digital output channel outside
    0-115, a digital output state other than 0 and 1.
    """

    def __init__(self, bus: Bus, address: int) -> None:
        self._bus = bus
        self._address = _int32("address", address)

    @property
    def address(self) -> int:
        return self._address

    @property
    def bus(self) -> Bus:
        return self._bus

    def __repr__(self) -> str:
        return f"<korvane.Module {self._address} on {self._bus._where()}>"

    def _run(self, operation: str, frame: Callable[[], str], *arguments: Any) -> None:
        self._bus._run(self._address, operation, frame, arguments)

    def analog_in(self, channel: int) -> float:
        """Analog input `channel` (0 or more): sends ``#<a>A<ch>$``, returns the count it reads (a float,
        e.g. 1536.0)."""
        channel = _int32("channel", channel)
        _checks.input_channel("analog input", channel)
        value = ctypes.c_float()
        self._run("ADIn", lambda: f"#{self._address}A{channel}$", channel, ctypes.byref(value))
        return value.value

    def analog_in8(self) -> List[int]:
        """Analog inputs 0-7 in one exchange: sends ``#<a>L$``, returns the eight counts.

        A field of the reply that is not a number reads -1.
        """
        values = (ctypes.c_int32 * 8)()
        self._run("AD8In", lambda: f"#{self._address}L$", values)
        return list(values)

    def analog_out(self, channel: int, value: float) -> None:
        """Sets analog output `channel` (0-9): sends ``#<a>D<ch><count>$``, e.g. ``#1D00047$`` for 47.

        `value` is any real number (int, float, Fraction...; not a bool). It
        goes to the library as a C float (so integers beyond 2**24 lose
        precision), which rounds it half to even (1234.5 sends 1234) and
        writes at least four digits. A value that is not finite, or whose
        rounded float does not fit 32 bits, raises ValueError before anything
        is sent (the C interface would send it clamped, NaN as 0000).
        """
        channel = _int32("channel", channel)
        _checks.analog_output(channel)
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"value must be a real number, not {type(value).__name__}")
        try:
            number = float(value)
        except OverflowError:
            raise ValueError(f"analog output value {value} is too large for a float; nothing was sent") from None
        _checks.analog_value(number)
        self._run("DAOut", lambda: f"#{self._address}D{channel}{_field(_analog_count(number), 4)}$",
                  channel, number)

    def digital_in(self, channel: int) -> int:
        """Digital input `channel` (0 or more): sends ``#<a>E<ch>$``, returns 0 or 1."""
        return self._read_bit("DigIn", "E", "digital input", channel)

    def digital_in_ext(self, channel: int) -> int:
        """Extended digital input `channel` (0 or more): sends ``#<a>U<ch>$``, returns 0 or 1."""
        return self._read_bit("DigInExt", "U", "extended digital input", channel)

    def digital_in4(self) -> int:
        """The 4-bit input word: sends ``#<a>F$``, returns it (0-15)."""
        return self._read_word("Dig4In", "F")

    def digital_in16(self) -> int:
        """The 16-bit input word: sends ``#<a>V$``, returns it (0-65535)."""
        return self._read_word("Dig16In", "V")

    def digital_out(self, channel: int, state: Union[bool, int]) -> None:
        """Sets digital output `channel` (0-115): sends ``#<a>S<ch:2><s>$`` for channels 0-15
        (``#1S071$`` switches channel 7 of module 1 on) and ``#<a>C<ch-16:2><s>$`` for 16-115.

        `state` is a bool (True sends 1) or the int 0 or 1.
        """
        channel = _int32("channel", channel)
        state = int(state) if isinstance(state, bool) else _int32("state", state)
        _checks.digital_output(channel, state)
        low = channel <= 15
        self._run("DigOut",
                  lambda: f"#{self._address}{'S' if low else 'C'}{_field(channel if low else channel - 16, 2)}"
                          f"{_field(state)}$",
                  channel, state)

    def _read_bit(self, operation: str, letter: str, what: str, channel: int) -> int:
        channel = _int32("channel", channel)
        _checks.input_channel(what, channel)
        state = ctypes.c_int32()
        self._run(operation, lambda: f"#{self._address}{letter}{channel}$", channel, ctypes.byref(state))
        return state.value

    def _read_word(self, operation: str, letter: str) -> int:
        bits = ctypes.c_int32()
        self._run(operation, lambda: f"#{self._address}{letter}$", ctypes.byref(bits))
        return bits.value


class Bus:
    """The serial line, through the library's one process-wide port.

    ``Bus(port=2, baud=9600)`` names a port number, ``Bus(device="/dev/ttyUSB0")``
    a device (on Linux also a ``tcp://HOST:PORT`` or ``rfc2217://HOST:PORT``
    line; on Windows ``COM<n>``). ``with Bus(...) as bus:`` opens it
    (``InitPort``) and closes it on leaving (``ClosePort``), as do
    :meth:`open` and :meth:`close`. On Linux port n is the device in
    ``KORVANE_COM<n>``, else ``/dev/ttyS<n-1>``; on Windows it is COM<n>. A
    device goes to the library the same way: while the Bus is open it
    borrows a port number that names no device of its own (0, else -1,
    -2, ...) and sets ``KORVANE_COM<n>`` to the device in this process's
    environment; closing puts the variable back as it was.

    ``rs485`` names the line's RS-485 direction control (docs/rs485.md):
    ``"off"``, ``"kernel"`` or ``"rts"``, optionally followed by
    ``,rts_on_send=low``, ``,delay_before_send_us=US``,
    ``,delay_after_send_us=US``. While the Bus is open it stands in
    ``KORVANE_COM<n>_RS485`` for its port number, put back as it was at the
    close; None (the default) leaves that variable as it is. A device
    without the mode, or a network line, then fails the open
    (:class:`~korvane.PortNotOpen`).

    One Bus per process may be open at a time: opening a second raises
    :class:`~korvane.BusInUse`. Its modules may be called from several
    threads at once; the library runs one exchange at a time, in the order
    the calls came.
    """

    def __init__(self, port: Optional[int] = None, baud: int = 9600, *,
                 device: Optional[Union[str, "os.PathLike[str]"]] = None, rs485: Optional[str] = None) -> None:
        self._rs485 = _rs485_form(rs485)
        self._rs485_before: Optional[Tuple[str, Optional[str]]] = None  # KORVANE_COM<n>_RS485 set, its value before
        self._device: Optional[str] = None
        if device is None:
            self._port: Optional[int] = _int32("port", 2 if port is None else port)
        elif port is not None:
            raise TypeError("a Bus takes a port or a device, not both")
        else:
            self._device = _device_name(device)
            self._port = _windows_com_number(self._device) if sys.platform == "win32" else None
        self._baud = _int32("baud", baud)
        self._state = threading.Condition()
        self._open = False
        self._calls = 0  # calls between the open check and their return
        self._opened_on: Optional[str] = None  # what _where() says while open
        self._borrowed: Optional[Tuple[str, Optional[str]]] = None  # KORVANE_COM<n> set, and its value before

    @property
    def port(self) -> Optional[int]:
        """The port number: the one given, or for a device the one borrowed while open (else None)."""
        return self._port

    @property
    def device(self) -> Optional[str]:
        """The device: the one given, or the one the port number names (None when it names none)."""
        return self._device if self._device is not None else _port_device(self._port)[0]

    @property
    def baud(self) -> int:
        return self._baud

    @property
    def closed(self) -> bool:
        return not self._open

    def __repr__(self) -> str:
        return f"<korvane.Bus {self._where()} at {self._baud} baud, {'open' if self._open else 'closed'}>"

    def _where(self) -> str:
        """The device in words, for messages: as it was opened while the Bus is open."""
        opened_on = self._opened_on
        if opened_on is not None:
            return opened_on
        if self._device is not None:
            return _shown(self._device)
        return _port_device(self._port)[1]

    def open(self) -> Bus:
        """Opens the port: ``InitPort(port, baud)`` (after a ``ClosePort``, so that a port left open
        through :mod:`korvane.raw` gives way to this one).

        Raises :class:`~korvane.BusInUse` when a Bus is open in this process
        (this one included), :class:`~korvane.PortNotOpen` when the device
        cannot be opened (a missing device, one another process holds, a
        line that does not answer); the message names the device.
        """
        global _open_bus
        with _port_lock:
            holder = _open_bus() if _open_bus is not None else None
            if holder is not None:
                which = "this Bus is" if holder is self else f"{holder!r} is"
                raise BusInUse(f"cannot open {self._where()}: {which} already open in this process, and the "
                               "library has one port per process; close it first (korvane.Bus.current() "
                               "returns it, and so does this error's .bus)", device=self._where(), bus=holder)
            _release_lost_port()
            lib = library()
            lib.ClosePort()
            where = self._where()
            if self._port is None:
                self._borrow_port()
            self._set_rs485()
            status = lib.InitPort(self._port, self._baud)
            if status != 0:
                port = self._port
                self._put_back_rs485()
                self._give_back_port()
                raise PortNotOpen(f"InitPort({port}, {self._baud}) returned {status}: cannot open "
                                  f"{where}{_missing(self.device)}", status=status, operation="InitPort",
                                  device=where)
            _open_bus = weakref.ref(self)
            _keep_borrowed(self._borrowed, self._device)
            with self._state:
                self._opened_on = where
                self._open = True
        return self

    @staticmethod
    def current() -> Optional["Bus"]:
        """The Bus that is open in this process, or None."""
        with _port_lock:
            return _open_bus() if _open_bus is not None else None

    def __del__(self) -> None:
        # A Bus the program lost while it was open gives the port back (and
        # the environment as it was). The lock is only tried: the collector
        # may run this while the same thread holds it, and then the next
        # open() finds the Bus gone and does it.
        global _open_bus
        try:
            if not getattr(self, "_open", False) or not _port_lock.acquire(blocking=False):
                return
        except Exception:  # the interpreter is shutting down
            return
        try:
            if _open_bus is not None and _open_bus() in (self, None):
                _release_lost_port(collected=True)
        except Exception:  # nothing can be reported from a finaliser
            pass
        finally:
            _port_lock.release()

    def _borrow_port(self) -> None:
        """Points a port number that names no device of its own at the device (under _port_lock)."""
        assert self._device is not None
        for number in _BORROWED_PORTS:
            variable = f"KORVANE_COM{number}"
            held = os.environ.get(variable)
            if held == self._device:
                self._port = number
                return
            if not held:
                os.environ[variable] = self._device
                self._port, self._borrowed = number, (variable, held)
                return
        raise PortNotOpen(f"cannot open {self._device}: KORVANE_COM{_BORROWED_PORTS.start} to "
                          f"KORVANE_COM{_BORROWED_PORTS.stop + 1} all name other devices", status=-1,
                          operation="InitPort", device=self._device)

    def _set_rs485(self) -> None:
        """Names the Bus's direction control for its port number, the value before kept (under _port_lock)."""
        if self._rs485 is None:
            return
        variable = f"KORVANE_COM{self._port}_RS485"
        self._rs485_before = (variable, os.environ.get(variable))
        os.environ[variable] = self._rs485

    def _put_back_rs485(self) -> None:
        """KORVANE_COM<n>_RS485 as it was before the open (under _port_lock)."""
        if self._rs485_before is not None and self._rs485 is not None:
            _put_back(*self._rs485_before, self._rs485)
            self._rs485_before = None

    def _give_back_port(self) -> None:
        """Puts back the KORVANE_COM<n> a device Bus set (under _port_lock)."""
        global _open_borrowed
        if self._device is None or sys.platform == "win32":
            return
        if self._borrowed is not None:
            _put_back(*self._borrowed, self._device)
            self._borrowed = None
            _open_borrowed = None
        self._port = None

    def close(self) -> None:
        """Closes the port (``ClosePort``) once the calls in flight have returned; later calls on its
        modules raise :class:`~korvane.PortNotOpen`. Closing a closed Bus does nothing."""
        global _open_bus
        with self._state:
            if not self._open:
                return
            self._open = False
            while self._calls:
                self._state.wait()
        with _port_lock:
            library().ClosePort()
            self._put_back_rs485()
            self._give_back_port()
            self._opened_on = None
            _open_bus = None

    def __enter__(self) -> Bus:
        return self.open()

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def module(self, address: int) -> Module:
        """The module at `address` (an int in the 32-bit range; TypeError or ValueError otherwise)."""
        return Module(self, address)

    def scan(self, addresses: Iterable[int], *, settle: float = 0.5) -> List[int]:
        """The addresses among `addresses` at which a module answers, in the order given.

        Each address is probed with a digital input read of channel 0
        (``#<a>E0$``); a reply of any kind (ER or an unreadable one included)
        is an answer. Replies carry no address, so a late reply to the
        address before could be taken for this one's: an answer counts only
        when a second probe, sent `settle` seconds later (the late bytes have
        then arrived and the library drops them before its frame), answers
        too. An address where nothing answers costs the library's whole
        3000 ms wait, so scan small ranges. Every address, and `settle` (0 to
        3600 seconds), is checked before the first probe (TypeError,
        ValueError).
        """
        probes = [_int32("address", address) for address in addresses]
        settle = _checks.seconds("settle", settle, _MOST_SETTLE_SECONDS)
        found = []
        for address in probes:
            if self._answers(address):
                time.sleep(settle)
                if self._answers(address):
                    found.append(address)
        return found

    def _answers(self, address: int) -> bool:
        try:
            Module(self, address).digital_in(0)
        except (BadReply, ModuleError):
            return True
        except NoReply:
            return False
        return True

    def _run(self, address: int, operation: str, frame: Callable[[], str], arguments: tuple) -> None:
        """Calls `operation` on a copy of `address`; raises the error of a status other than 0."""
        with self._state:
            if not self._open:
                text = frame()
                raise PortNotOpen(f"{operation} {text} to module {address}: the Bus on {self._where()} is "
                                  "closed; nothing was sent", status=-2, operation=operation, address=address,
                                  frame=text, device=self._where())
            self._calls += 1
        try:
            copy = ctypes.c_int32(address)  # the library sets it to -1 when the exchange fails
            status = getattr(library(), operation)(ctypes.byref(copy), *arguments)
        finally:
            with self._state:
                self._calls -= 1
                if not self._calls:
                    self._state.notify_all()
        if status != 0:
            raise status_error(status, operation, address, frame(), self._where())


def _after_fork_in_child() -> None:
    """In a forked child the locks may be held by threads that are not there; the library gives the
    child a port state of its own (the parent's line stays the parent's, so the child's calls find the
    device held: PortNotOpen), and the Bus's calls count only the child's."""
    global _port_lock
    _port_lock = threading.Lock()
    bus = _open_bus() if _open_bus is not None else None
    if bus is not None:
        bus._state = threading.Condition()
        bus._calls = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _put_back(variable: str, before: Optional[str], device: str) -> None:
    """KORVANE_COM<n> as it was before a device Bus set it to `device` (unless changed since)."""
    if os.environ.get(variable) == device:
        if before is None:
            del os.environ[variable]
        else:
            os.environ[variable] = before


def _keep_borrowed(borrowed: Optional[Tuple[str, Optional[str]]], device: Optional[str]) -> None:
    """Remembers the variable an opening Bus set, for a close without the Bus (under _port_lock)."""
    global _open_borrowed
    _open_borrowed = (borrowed[0], borrowed[1], device) if borrowed is not None and device is not None else None


def _release_lost_port(collected: bool = False) -> None:
    """Closes the port of an open Bus that has been collected (or, with `collected`, is being) and puts
    back the variable it set (under _port_lock)."""
    global _open_bus, _open_borrowed
    if _open_bus is None or (not collected and _open_bus() is not None):
        return
    library().ClosePort()
    if _open_borrowed is not None:
        _put_back(*_open_borrowed)
    _open_bus, _open_borrowed = None, None


def _port_device(port: Optional[int]) -> Tuple[Optional[str], str]:
    """The device port `port` names (None when it names none), and that in words."""
    if port is None:
        return None, "no device"
    if sys.platform == "win32":
        return (f"COM{port}", f"COM{port}") if port >= 1 else (None, f"port {port}, which names no device")
    device = os.environ.get(f"KORVANE_COM{port}")
    if device:
        return device, f"{_shown(device)} (KORVANE_COM{port})"
    if port >= 1:
        return f"/dev/ttyS{port - 1}", f"/dev/ttyS{port - 1} (KORVANE_COM{port} is not set)"
    return None, f"port {port}, which names no device (KORVANE_COM{port} is not set)"


def _shown(device: str) -> str:
    """`device` as messages show it: a URL's user information (before an '@' in its host part), which no
    line takes, as ***."""
    return re.sub(r"^([^:/?#]+://)[^/?#]*@", r"\1***@", device)


def _device_name(device: Any) -> str:
    """A device given to Bus as a str (a path-like object too), else TypeError or ValueError."""
    if isinstance(device, os.PathLike):
        device = os.fspath(device)
    if not isinstance(device, str):
        raise TypeError(f"device must be a str, not {type(device).__name__}")
    if not device or "\0" in device:
        raise ValueError(f"device {device!r} is no device name")
    return device


def _windows_com_number(device: str) -> int:
    """The port number of COM<n> (or \\\\.\\COM<n>): the Windows library opens ports by number."""
    match = re.fullmatch(r"(?:\\\\\.\\)?COM([1-9][0-9]*)", device, re.IGNORECASE)
    if match is None:
        raise ValueError(f"device {device!r}: on Windows a device is COM<n> (network lines are Linux only)")
    return _int32("COM port number", int(match.group(1)))


# How long the look at a device server that refused may take: the library's own connect has
# already failed, so this only finds words for it and must not add a wait of its own.
_REASON_CONNECT_S = 0.5


def _unreachable(device: str) -> str:
    """Why a tcp:// or rfc2217:// device server could not be reached, in the library's words
    (": Connection refused"), from one connect that is closed at once; "" when it answers now."""
    match = re.match(r"(?:tcp|rfc2217)://(\[[^\]/]+\]|[^:/?#@\[\]]+):([0-9]{1,5})(?:[/?#]|$)", device)
    if match is None:
        return ""
    host, port = match.group(1).strip("[]"), int(match.group(2))
    if port > 65535:
        return ""
    try:
        socket.create_connection((host, port), timeout=_REASON_CONNECT_S).close()
    except socket.gaierror as error:
        return f": cannot resolve {host}: {error.strerror}"
    except socket.timeout:
        return f": no answer within {int(_REASON_CONNECT_S * 1000)} ms"
    except OSError as error:
        return f": {os.strerror(error.errno)}" if error.errno else ""
    return ""


def _missing(device: Optional[str]) -> str:
    """Why a device cannot open, where that is plain to see without the library, in the korvane
    tool's words (": not a serial device (a regular file)", ": Connection refused")."""
    if device is None or sys.platform == "win32":
        return ""
    if "://" in device:
        return _unreachable(device)
    try:
        mode = os.stat(device).st_mode
    except FileNotFoundError:
        return ": no such file"
    except OSError:
        return ""
    if stat.S_ISCHR(mode):
        return ""
    what = ("a regular file" if stat.S_ISREG(mode) else "a directory" if stat.S_ISDIR(mode)
            else "a FIFO" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode)
            else "not a character device")
    return f": not a serial device ({what})"
