"""korvane.Bus: the with block opens and closes the library's port, one Bus
per process, and a closed Bus never lets the library reopen the port."""
import contextlib
import threading
import time

import pytest

import korvane
from conftest import run_python

# Another process opening port 2 and reading analog input 3 of module 1.
SECOND_PROCESS = """
import korvane
try:
    with korvane.Bus(port=2) as bus:
        print(bus.module(1).analog_in(3))
except korvane.PortNotOpen as error:
    print("PortNotOpen", error.status)
"""


def second_process(sim):
    run = run_python(SECOND_PROCESS, env={"KORVANE_COM2": sim.device})
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


class Failure(Exception):
    pass


@pytest.mark.parametrize("leave_by_raising", [False, True], ids=["returning", "raising"])
def test_leaving_the_with_block_closes_the_port(simulator, monkeypatch, leave_by_raising):
    sim = simulator("-m", "1")
    monkeypatch.setenv("KORVANE_COM2", sim.device)
    with pytest.raises(Failure) if leave_by_raising else contextlib.nullcontext():
        with korvane.Bus(port=2) as bus:
            assert bus.module(1).analog_in(3) == 1536.0
            # The port is held while the Bus is open...
            assert second_process(sim) == "PortNotOpen -1"
            if leave_by_raising:
                raise Failure()
    assert bus.closed
    # ...and free once it is closed.
    assert second_process(sim) == "1536.0"


def test_a_second_bus_is_refused_while_one_is_open(simulator, bus_on):
    sim = simulator("-m", "1")
    first = bus_on(sim)
    for second in (korvane.Bus(port=3), first):
        with pytest.raises(korvane.BusInUse, match="already open in this process"):
            second.open()
    # The first is untouched and still has its port.
    assert first.module(1).digital_in16() == 0x1234
    first.close()
    with korvane.Bus(port=2) as again:
        assert again.module(1).digital_in16() == 0x1234


def test_a_closed_bus_sends_nothing_and_leaves_the_port_closed(simulator, bus_on):
    sim = simulator("-m", "1")
    bus = bus_on(sim)
    module = bus.module(1)
    bus.close()
    bus.close()  # a second close does nothing
    with pytest.raises(korvane.PortNotOpen, match="is closed; nothing was sent") as raised:
        module.analog_in(3)
    assert (raised.value.status, raised.value.operation, raised.value.address) == (-2, "ADIn", 1)
    assert sim.frames() == []
    assert second_process(sim) == "1536.0"


def test_close_waits_for_calls_in_flight_and_refuses_later_ones(simulator, bus_on):
    # Slow replies, so that calls are in flight when close() comes.
    sim = simulator("-m", "1", "--turnaround", "20")
    bus = bus_on(sim)
    module = bus.module(1)
    outcomes = [[] for _ in range(4)]
    started = threading.Barrier(len(outcomes) + 1)

    def caller(outcome):
        started.wait()
        for _ in range(500):  # a bound; the Bus closes long before
            try:
                outcome.append(module.digital_in16())
            except korvane.PortNotOpen:
                outcome.append("closed")
                return

    threads = [threading.Thread(target=caller, args=(o,)) for o in outcomes]
    for thread in threads:
        thread.start()
    started.wait()
    deadline = time.monotonic() + 30
    while sum(len(o) for o in outcomes) < 8 and time.monotonic() < deadline:  # calls have gone through
        time.sleep(0.01)
    bus.close()
    # Once close() has returned, no call reopens the port behind it: another
    # process can open it while the threads are still running down.
    assert second_process(sim) == "1536.0"
    for thread in threads:
        thread.join(timeout=60)
    for outcome in outcomes:
        assert outcome[-1] == "closed"
        assert set(outcome[:-1]) <= {0x1234}
