#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints how long korvane-sim takes to answer, with and without pacing.

    python3 tests/sim/measure_timing.py build/default/bin/korvane-sim

Not part of the test suite: the figures depend on the machine.
"""
import os
import select
import subprocess
import sys
import time
import tty


def round_trips(program, args, frame, stop, count):
    sim = subprocess.Popen([program] + args, stdout=subprocess.PIPE)
    try:
        device = sim.stdout.readline().decode().strip()
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        times = []
        for _ in range(count):
            start = time.perf_counter()
            os.write(fd, frame)
            got = b""
            while stop not in got:
                select.select([fd], [], [], 5)
                got += os.read(fd, 4096)
            times.append((time.perf_counter() - start) * 1000)
        os.close(fd)
    finally:
        sim.terminate()
        sim.wait()
    times.sort()
    return times[len(times) // 2], times[max(0, int(len(times) * 0.99) - 1)]


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/korvane-sim"
    cases = [
        ("ADIn round trip, no pacing", ["-m", "1"], b"#1A3$", None, 2000),
        ("AD8In, 36 bytes at 9600 baud", ["-m", "1", "-b", "9600"], b"#1L$", 36 * 10 / 9600 * 1000, 100),
        ("AD8In, 36 bytes at 115200 baud", ["-m", "1", "-b", "115200"], b"#1L$", 36 * 10 / 115200 * 1000, 200),
        ("ADIn, 25 ms turnaround", ["-m", "1", "-t", "25"], b"#1A3$", 25.0, 100),
    ]
    for name, args, frame, expected, count in cases:
        median, p99 = round_trips(program, args, frame, b"OK", count)
        line = f"{name}: median {median:.3f} ms, p99 {p99:.3f} ms over {count}"
        if expected is not None:
            line += f" (line time {expected:.3f} ms)"
        print(line)


if __name__ == "__main__":
    main()
