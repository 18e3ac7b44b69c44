# SPDX-License-Identifier: MIT
"""korvane.Bus: the with block opens and closes the library's port, one Bus
per process, and a closed Bus never lets the library reopen the port."""
import contextlib
import errno
import gc
import multiprocessing
import os
import pathlib
import re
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
    return second_process_on(sim.device)


def second_process_on(device):
    run = run_python(SECOND_PROCESS, env={"KORVANE_COM2": device})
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


def test_a_bus_opens_a_device_by_name(simulator, monkeypatch):
    sim = simulator("-m", "1")
    monkeypatch.delenv("KORVANE_COM0", raising=False)
    bus = korvane.Bus(device=sim.device)
    assert (bus.port, bus.device) == (None, sim.device)
    with bus:
        # It borrows port 0, which names no device of its own.
        assert (bus.port, os.environ.get("KORVANE_COM0")) == (0, sim.device)
        assert bus.module(1).analog_in(3) == 1536.0
        assert repr(bus) == f"<korvane.Bus {sim.device} at 9600 baud, open>"
    assert (bus.port, os.environ.get("KORVANE_COM0")) == (None, None)
    # A path-like device, and one opened again.
    with korvane.Bus(device=pathlib.Path(sim.device)) as again:
        assert again.module(1).digital_in16() == 0x1234
    assert sim.frames() == ["#1A3$", "#1V$"]


def test_a_device_bus_leaves_the_ports_the_host_has_set(simulator, monkeypatch):
    sim, other = simulator("-m", "1"), simulator("-m", "2")
    monkeypatch.setenv("KORVANE_COM0", other.device)
    monkeypatch.delenv("KORVANE_COM-1", raising=False)
    with korvane.Bus(device=sim.device) as bus:
        assert (bus.port, os.environ["KORVANE_COM-1"]) == (-1, sim.device)
        assert bus.module(1).digital_in16() == 0x1234
    assert os.environ["KORVANE_COM0"] == other.device
    assert "KORVANE_COM-1" not in os.environ
    # A port that already names the device is taken as it is, and stays.
    monkeypatch.setenv("KORVANE_COM0", sim.device)
    with korvane.Bus(device=sim.device) as bus:
        assert bus.port == 0
    assert os.environ["KORVANE_COM0"] == sim.device
    assert other.frames() == []


@pytest.mark.parametrize("scheme", ["tcp", "rfc2217"])
def test_a_bus_opens_a_network_line_by_url(simulator, scheme):
    sim = simulator("-m", "1", "--tcp", "127.0.0.1:0", *(["--rfc2217"] if scheme == "rfc2217" else []))
    assert sim.url.startswith(f"{scheme}://127.0.0.1:")
    with korvane.Bus(device=sim.url) as bus:
        assert bus.module(1).analog_in(2) == 1024.0


def test_every_error_names_the_device(simulator, monkeypatch):
    monkeypatch.delenv("KORVANE_COM0", raising=False)
    sim = simulator("-m", "1", "--silent")
    bus = korvane.Bus(device=sim.device)
    module = bus.module(1)
    with bus:
        with pytest.raises(korvane.NoReply) as raised:
            module.digital_in4()
        assert str(raised.value) == f"Dig4In #1F$ to module 1 on {sim.device}: no reply within 3000 ms (status -4)"
        assert raised.value.device == sim.device
        with pytest.raises(korvane.BusInUse, match=f"cannot open /dev/elsewhere: {re.escape(repr(bus))}"):
            korvane.Bus(device="/dev/elsewhere").open()
    with pytest.raises(korvane.PortNotOpen, match=f"the Bus on {sim.device} is closed"):
        module.digital_in4()
    with pytest.raises(korvane.PortNotOpen, match="cannot open /nonexistent/korvane-device: no such file$") as raised:
        korvane.Bus(device="/nonexistent/korvane-device").open()
    assert (raised.value.status, raised.value.device) == (-1, "/nonexistent/korvane-device")
    assert "KORVANE_COM0" not in os.environ
    with pytest.raises(korvane.PortNotOpen, match=f"cannot open tcp://127.0.0.1:1: {os.strerror(errno.ECONNREFUSED)}$"):
        korvane.Bus(device="tcp://127.0.0.1:1").open()


@pytest.mark.parametrize("arguments, error", [
    ({"device": ""}, ValueError),
    ({"device": "/dev/tty\0S0"}, ValueError),
    ({"device": 3}, TypeError),
    ({"device": b"/dev/ttyS0"}, TypeError),
    ({"device": "/dev/ttyS0", "port": 1}, TypeError),
])
def test_bad_devices_are_refused(arguments, error):
    with pytest.raises(error):
        korvane.Bus(**arguments)


def test_a_bus_the_program_lost_closes_its_port_and_gives_the_environment_back(simulator, monkeypatch):
    monkeypatch.delenv("KORVANE_COM0", raising=False)
    sim = simulator("-m", "1")
    korvane.Bus(device=sim.device).open()  # lost at once
    gc.collect()
    assert "KORVANE_COM0" not in os.environ
    assert korvane.Bus.current() is None
    assert second_process_on(sim.device) == "1536.0"  # the port is free for another process
    with korvane.Bus(device=sim.device) as bus:
        assert bus.module(1).analog_in(2) == 1024.0


def test_bus_in_use_says_how_to_find_the_open_bus(simulator, bus_on):
    bus = bus_on(simulator("-m", "1"))
    assert korvane.Bus.current() is bus
    with pytest.raises(korvane.BusInUse, match=re.escape("korvane.Bus.current() returns it")) as raised:
        korvane.Bus(port=3).open()
    assert raised.value.bus is bus


@pytest.mark.parametrize("kind, reason", [
    ("file", "a regular file"),
    ("directory", "a directory"),
    ("fifo", "a FIFO"),
])
def test_a_path_that_is_no_serial_device_is_refused_with_the_tools_reason(tmp_path, kind, reason):
    path = tmp_path / kind
    if kind == "file":
        path.write_text("notes\n")
    elif kind == "directory":
        path.mkdir()
    else:
        os.mkfifo(path)
    with pytest.raises(korvane.PortNotOpen) as raised:
        korvane.Bus(device=str(path)).open()
    assert str(raised.value).endswith(f"cannot open {path}: not a serial device ({reason})")
    if kind == "file":
        assert path.read_text() == "notes\n"


# Module 1 answers 1111 on analog input 0, module 2 answers 2222.
TWO_MODULES = """\
module 1
ai 0 fixed 1111
module 2
ai 0 fixed 2222
"""


def _child_asks_module_2(bus, calls, results):
    """In a forked child: reads module 2 through the Bus inherited from the parent."""
    tally = {"ok": 0, "wrong": 0, "port_not_open": 0, "other": 0}
    for _ in range(calls):
        try:
            value = bus.module(2).analog_in(0)
        except korvane.PortNotOpen:
            tally["port_not_open"] += 1
        except korvane.Error:
            tally["other"] += 1
        else:
            tally["ok"] += 1
            tally["wrong"] += value != 2222.0
    results.put(tally)


def test_children_forked_by_multiprocessing_never_get_the_parents_replies(simulator, bus_on):
    context = multiprocessing.get_context("fork")
    bus = bus_on(simulator(config=TWO_MODULES))
    done = threading.Event()
    parent = {"calls": 0, "wrong": 0}

    def parent_reads():
        while not done.is_set():
            parent["calls"] += 1
            parent["wrong"] += bus.module(1).analog_in(0) != 1111.0

    reader = threading.Thread(target=parent_reads)
    reader.start()
    results = context.Queue()
    children = [context.Process(target=_child_asks_module_2, args=(bus, 500, results)) for _ in range(6)]
    try:
        for child in children:
            child.start()
        tallies = [results.get(timeout=60) for _ in children]
        for child in children:
            child.join(timeout=60)
    finally:
        done.set()
        reader.join()
    assert [child.exitcode for child in children] == [0] * len(children)
    total = {key: sum(t[key] for t in tallies) for key in tallies[0]}
    print(f"children: {total}; parent: {parent}")
    assert total == {"ok": 0, "wrong": 0, "port_not_open": 3000, "other": 0}
    assert parent["wrong"] == 0 and parent["calls"] > 0


def test_a_urls_user_information_is_never_shown():
    with pytest.raises(korvane.PortNotOpen) as raised:
        korvane.Bus(device="tcp://operator:s3cret@127.0.0.1:1").open()
    assert "s3cret" not in str(raised.value) and "s3cret" not in raised.value.device
    assert "cannot open tcp://***@127.0.0.1:1" in str(raised.value)
