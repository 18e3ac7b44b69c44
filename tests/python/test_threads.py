# SPDX-License-Identifier: MIT
"""Calls from several Python threads on one Bus: ctypes lets go of the
interpreter lock during each call, so the calls meet in the library, which
runs one exchange at a time; every thread gets its own module's replies."""
import threading

import korvane

MODULES = range(1, 9)
ROUNDS = 40

# Module m reads 100 * m on analog input 0 and has the 16-bit word m.
CONFIG = "".join(f"module {m}\nai 0 fixed {100 * m}\nword16 {m}\n" for m in MODULES)


def test_threads_on_their_own_modules_get_their_own_replies(simulator, bus_on):
    sim = simulator(config=CONFIG)
    bus = bus_on(sim)
    results = {m: [] for m in MODULES}
    start = threading.Barrier(len(MODULES))

    def run(address):
        module = bus.module(address)
        start.wait()
        for i in range(ROUNDS):
            try:
                results[address].append((module.analog_in(0), module.digital_in16(), module.analog_in8()[0]))
                module.digital_out(i % 32, True)
            except korvane.Error as error:
                results[address].append(repr(error))

    threads = [threading.Thread(target=run, args=(m,)) for m in MODULES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)

    for m in MODULES:
        assert results[m] == [(100.0 * m, m, 100 * m)] * ROUNDS, f"module {m}"
        state = sim.module(m)
        assert state["frames"] == 4 * ROUNDS
        assert state["digital_outputs"] == [1] * 32
        assert state["errors"] == 0
