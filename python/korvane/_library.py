# SPDX-License-Identifier: MIT
"""Finds the korvane library and declares its ten functions, once per process."""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import List, Optional, Tuple

from .errors import LibraryNotFound

Int32 = ctypes.c_int32
Int32Pointer = ctypes.POINTER(ctypes.c_int32)
FloatPointer = ctypes.POINTER(ctypes.c_float)

# The arguments of each function, as korvane.h declares them; every one
# returns an int32 status.
SIGNATURES = {
    "InitPort": (Int32, Int32),                     # Port, Baud
    "ClosePort": (),
    "ADIn": (Int32Pointer, Int32, FloatPointer),    # *Address, Channel, *Value
    "AD8In": (Int32Pointer, Int32Pointer),          # *Address, Values[8]
    "DAOut": (Int32Pointer, Int32, ctypes.c_float),  # *Address, Channel, Value (a float, not a double)
    "DigIn": (Int32Pointer, Int32, Int32Pointer),   # *Address, Channel, *State
    "DigInExt": (Int32Pointer, Int32, Int32Pointer),
    "Dig4In": (Int32Pointer, Int32Pointer),         # *Address, *Bits
    "Dig16In": (Int32Pointer, Int32Pointer),
    "DigOut": (Int32Pointer, Int32, Int32),         # *Address, Channel, State
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _candidates() -> List[Tuple[str, str]]:
    """(what to load, where that looks) for each try, in order."""
    given = os.environ.get("KORVANE_LIBRARY")
    if given:
        return [(given, f"KORVANE_LIBRARY={given}")]
    if sys.platform == "win32":
        return [("korvane.dll", "korvane.dll in the Windows DLL search (the program's folder, System32 and "
                                "folders added with os.add_dll_directory; not PATH)")]
    return [
        ("libkorvane.so.1", "libkorvane.so.1 through the dynamic loader (LD_LIBRARY_PATH, /etc/ld.so.cache, "
                            "/lib, /usr/lib)"),
        # Where `cmake --install --prefix /usr/local` puts it, found even before ldconfig has run.
        ("/usr/local/lib/libkorvane.so.1", "/usr/local/lib/libkorvane.so.1"),
    ]


def _loader() -> type:
    # The 32-bit DLL's functions are __stdcall; everywhere else there is one
    # calling convention.
    if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
        return ctypes.WinDLL  # type: ignore[attr-defined]
    return ctypes.CDLL


def _load() -> ctypes.CDLL:
    failures = []
    for name, where in _candidates():
        try:
            lib = _loader()(name)
        except OSError as error:
            failures.append(f"{where}: {error}")
            continue
        for function, argtypes in SIGNATURES.items():
            try:
                declared = getattr(lib, function)
            except AttributeError:
                raise LibraryNotFound(f"{where} was loaded but has no function {function}: "
                                      "it is not the korvane library") from None
            declared.argtypes = argtypes
            declared.restype = Int32
        return lib
    raise LibraryNotFound("cannot load the korvane library; looked for\n  " + "\n  ".join(failures) +
                          "\nSet KORVANE_LIBRARY to the path of the library.")


def library() -> ctypes.CDLL:
    """The loaded library, every function declared (loaded on first use).

    Raises :class:`korvane.LibraryNotFound` when it cannot be loaded; the
    next call tries again.
    """
    global _library
    lib = _library
    if lib is None:
        with _lock:
            if _library is None:
                _library = _load()
            lib = _library
    return lib
