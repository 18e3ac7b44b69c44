#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A Python host of korvane on the korvane package (python/: `pip install ./python`).

On one module reads an analog input, all eight analog inputs, a digital
input and the 16-bit input word, then sets a digital and an analog output.
A call that fails is reported with its error (the frame, the module and
what went wrong), and the host goes on with the next one.

    korvane_host.py [--library PATH] [PORT [ADDRESS]]   (defaults: port 1, module 1)

The library is PATH, else $KORVANE_LIBRARY, else the installed one. On Linux
port n is the device in KORVANE_COM<n>, else /dev/ttyS<n-1>; on Windows it is
COM<n>. Exit status: 0 when every call succeeded, 1 when the port could not
be opened, 2 when a call failed.
"""
import argparse
import os
import sys

import korvane


def main(argv):
    parser = argparse.ArgumentParser(description="korvane through the korvane package")
    parser.add_argument("--library", help="path of libkorvane.so.1 or korvane.dll")
    parser.add_argument("port", nargs="?", type=int, default=1)
    parser.add_argument("address", nargs="?", type=int, default=1)
    options = parser.parse_args(argv)
    if options.library:
        os.environ["KORVANE_LIBRARY"] = options.library  # read when the library is first needed

    try:
        with korvane.Bus(port=options.port, baud=9600) as bus:
            print(f"port {options.port} open")
            return 0 if run(bus.module(options.address)) else 2
    except korvane.PortNotOpen as error:
        print(f"port {options.port}: {error}")
        return 1


def run(module):
    """Every call on `module`, each reported; True when all of them succeeded."""
    calls = [  # what, the call, how its result reads
        ("analog input 3", lambda: module.analog_in(3), lambda v: f"= {v:.0f}"),
        ("analog inputs 0-7", module.analog_in8, lambda v: "= " + " ".join(str(x) for x in v)),
        ("digital input 1", lambda: module.digital_in(1), lambda v: f"= {v}"),
        ("digital inputs 0-15", module.digital_in16, lambda v: f"= 0x{v:04X}"),
        ("digital output 5", lambda: module.digital_out(5, True), lambda _: "on"),
        # Sent as 1234: the library rounds half to even.
        ("analog output 1", lambda: module.analog_out(1, 1234.5), lambda _: "= 1234.5"),
    ]
    ok = True
    for what, call, show in calls:
        try:
            result = call()
        except korvane.Error as error:  # the module keeps its address: the next call goes to it too
            print(f"module {module.address} {what}: {error}")
            ok = False
        else:
            print(f"module {module.address} {what} {show(result)}")
    return ok


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
