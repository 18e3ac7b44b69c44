#!/usr/bin/env python3
"""A Python host of korvane through ctypes.

Loads libkorvane.so (Linux) or korvane.dll (Windows), declares the argument
and result types of all ten functions, and on one module reads an analog
input, all eight analog inputs, a digital input and the 16-bit input word,
then sets a digital and an analog output, saying what each status means.

    korvane_host.py [--library PATH] [PORT [ADDRESS]]   (defaults: port 1, module 1)

The library is PATH, else $KORVANE_LIBRARY, else found by its usual name.
On Linux port n is the device in KORVANE_COM<n>, else /dev/ttyS<n-1>; on
Windows it is COM<n>. Exit status: 0 when every call succeeded, 1 when the
port could not be opened, 2 when a call failed.
"""
import argparse
import ctypes
import ctypes.util
import os
import sys

STATUS_WORDS = {
    0: "ok",
    -1: "bad reply",
    -2: "port not open",
    -3: "module error (ER)",
    -4: "no reply within 3000 ms",
    -5: "out of memory",
}

i32 = ctypes.c_int32
i32_p = ctypes.POINTER(ctypes.c_int32)
float_p = ctypes.POINTER(ctypes.c_float)
Values8 = ctypes.c_int32 * 8

# name: (argument types); every function returns an int32 status.
SIGNATURES = {
    "InitPort": (i32, i32),            # Port, Baud
    "ClosePort": (),
    "ADIn": (i32_p, i32, float_p),     # *Address, Channel, *Value
    "AD8In": (i32_p, Values8),         # *Address, Values[8]
    "DAOut": (i32_p, i32, ctypes.c_float),  # *Address, Channel, Value
    "DigIn": (i32_p, i32, i32_p),      # *Address, Channel, *State
    "DigInExt": (i32_p, i32, i32_p),   # *Address, Channel, *State
    "Dig4In": (i32_p, i32_p),          # *Address, *Bits
    "Dig16In": (i32_p, i32_p),         # *Address, *Bits
    "DigOut": (i32_p, i32, i32),       # *Address, Channel, State
}


def load_korvane(path=None):
    """The library with every function declared."""
    path = path or os.environ.get("KORVANE_LIBRARY")
    if sys.platform == "win32":
        # The 32-bit DLL uses __stdcall (WinDLL); the 64-bit one has a single
        # calling convention, which CDLL and WinDLL both call correctly.
        loader = ctypes.WinDLL if ctypes.sizeof(ctypes.c_void_p) == 4 else ctypes.CDLL
        lib = loader(path or "korvane.dll")
    else:
        lib = ctypes.CDLL(path or ctypes.util.find_library("korvane") or "libkorvane.so.1")
    for name, argtypes in SIGNATURES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = i32
    return lib


class Host:
    def __init__(self, lib, module):
        self.lib = lib
        self.module = module
        self.failures = 0

    def call(self, what, name, *args):
        """Calls `name` on the module; prints and returns (ok, status).

        The address is passed by reference and a failed exchange sets it to
        -1, so every call gets a fresh one."""
        address = i32(self.module)
        status = getattr(self.lib, name)(ctypes.byref(address), *args)
        print(f"{what}: {STATUS_WORDS.get(status, 'unknown status')} ({status})")
        if status != 0:
            self.failures += 1
        return status == 0


def main(argv):
    parser = argparse.ArgumentParser(description="korvane through ctypes")
    parser.add_argument("--library", help="path of libkorvane.so or korvane.dll")
    parser.add_argument("port", nargs="?", type=int, default=1)
    parser.add_argument("address", nargs="?", type=int, default=1)
    options = parser.parse_args(argv)

    lib = load_korvane(options.library)
    if lib.InitPort(options.port, 9600) != 0:
        print(f"InitPort({options.port}, 9600): cannot open the port")
        return 1
    print(f"InitPort({options.port}, 9600): port open")
    host = Host(lib, options.address)
    m = options.address

    value = ctypes.c_float()
    if host.call("ADIn channel 3", "ADIn", 3, ctypes.byref(value)):
        print(f"  module {m} analog input 3 = {value.value:.0f}")

    values = Values8()
    if host.call("AD8In", "AD8In", values):
        print(f"  module {m} analog inputs 0-7 = {' '.join(str(v) for v in values)}")

    state = i32()
    if host.call("DigIn channel 1", "DigIn", 1, ctypes.byref(state)):
        print(f"  module {m} digital input 1 = {state.value}")

    bits = i32()
    if host.call("Dig16In", "Dig16In", ctypes.byref(bits)):
        print(f"  module {m} digital inputs 0-15 = 0x{bits.value:04X}")

    host.call("DigOut channel 5 on", "DigOut", 5, 1)
    host.call("DAOut channel 1 = 1234.5", "DAOut", 1, 1234.5)  # sent as 1234: half to even

    lib.ClosePort()
    return 0 if host.failures == 0 else 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
