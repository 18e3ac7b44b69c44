# SPDX-License-Identifier: MIT
"""Each error class of korvane, raised for the status the library returns,
with the frame's operation and address, and a Module that keeps its address
after a failure."""
import contextlib
import os
import re
from pathlib import Path

import pytest

import korvane
from conftest import run_python

# Every channel operation, the C function it calls and the frame it sends to module 3.
OPERATIONS = [
    pytest.param(lambda m: m.analog_in(4), "ADIn", "#3A4$", id="analog_in"),
    pytest.param(lambda m: m.analog_in8(), "AD8In", "#3L$", id="analog_in8"),
    pytest.param(lambda m: m.analog_out(1, -7.5), "DAOut", "#3D1-0008$", id="analog_out"),
    pytest.param(lambda m: m.digital_in(5), "DigIn", "#3E5$", id="digital_in"),
    pytest.param(lambda m: m.digital_in_ext(6), "DigInExt", "#3U6$", id="digital_in_ext"),
    pytest.param(lambda m: m.digital_in4(), "Dig4In", "#3F$", id="digital_in4"),
    pytest.param(lambda m: m.digital_in16(), "Dig16In", "#3V$", id="digital_in16"),
    pytest.param(lambda m: m.digital_out(18, True), "DigOut", "#3C021$", id="digital_out"),
]


@pytest.mark.parametrize("call, operation, frame", OPERATIONS)
def test_each_operation_names_its_function_and_frame(simulator, bus_on, call, operation, frame):
    sim = simulator("--module", "3", "--error-rate", "1")  # every reply is ER
    module = bus_on(sim).module(3)
    with pytest.raises(korvane.ModuleError) as raised:
        call(module)
    error = raised.value
    assert (error.status, error.operation, error.address, error.frame) == (-3, operation, 3, frame)
    assert sim.frames() == [frame]
    assert f"{operation} {frame} to module 3" in str(error)


# A failed exchange of each kind the line can produce, and the frame it went out as.
FAILURES = [
    # Channel 99 does not exist: "ER".
    pytest.param(["-m", "1"], 1, lambda m: m.analog_in(99), korvane.ModuleError, -3, "#1A99$", id="ModuleError"),
    # A silent module: nothing within 3000 ms.
    pytest.param(["-m", "5", "--silent"], 5, lambda m: m.digital_in4(), korvane.NoReply, -4, "#5F$", id="NoReply"),
    # An "OK" that comes a second ahead of the data block: the library
    # stops at "OK" and has no data block.
    pytest.param(["-m", "1", "--garbage", "OK", "--chunks", "2,1000"], 1, lambda m: m.analog_in(3),
                 korvane.BadReply, -1, "#1A3$", id="BadReply"),
]


@pytest.mark.parametrize("arguments, address, call, error, status, frame", FAILURES)
def test_a_failed_exchange_raises_its_class_and_the_module_keeps_its_address(
        simulator, bus_on, arguments, address, call, error, status, frame):
    sim = simulator(*arguments)
    module = bus_on(sim).module(address)
    with pytest.raises(error) as raised:
        call(module)
    assert (raised.value.status, raised.value.address, raised.value.frame) == (status, address, frame)
    assert module.address == address
    # The library set its copy of the address to -1; the next frame still
    # goes to the module (whatever it answers).
    with contextlib.suppress(korvane.Error):
        module.digital_in16()
    assert sim.frames() == [frame, f"#{address}V$"]


def test_after_an_error_the_next_call_succeeds(simulator, bus_on):
    sim = simulator("-m", "1")
    module = bus_on(sim).module(1)
    with pytest.raises(korvane.ModuleError):
        module.analog_in(99)
    assert module.analog_in(2) == 1024.0


def test_a_port_that_cannot_be_reopened_gives_port_not_open(simulator, bus_on, monkeypatch):
    sim = simulator("-m", "1")
    module = bus_on(sim).module(1)
    # Closed behind the Bus's back, and its device gone: the library's
    # reopening on demand fails.
    korvane.raw.ClosePort()
    monkeypatch.setenv("KORVANE_COM2", "/nonexistent/korvane-device")
    with pytest.raises(korvane.PortNotOpen) as raised:
        module.analog_in8()
    assert (raised.value.status, raised.value.operation, raised.value.address) == (-2, "AD8In", 1)
    assert module.address == 1
    assert sim.frames() == []


def test_a_bus_that_cannot_open_its_port_says_which_device(simulator, bus_on, monkeypatch):
    monkeypatch.setenv("KORVANE_COM4", "/nonexistent/korvane-device")
    with pytest.raises(korvane.PortNotOpen, match="InitPort.4, 9600. returned -1: cannot open "
                                                  "/nonexistent/korvane-device .KORVANE_COM4.") as raised:
        korvane.Bus(port=4).open()
    assert (raised.value.status, raised.value.operation) == (-1, "InitPort")
    # The failed Bus holds nothing: another one opens.
    sim = simulator("-m", "1")
    assert bus_on(sim).module(1).digital_in16() == 0x1234


# Runs in a process of its own with allocation_failure preloaded: the
# library's allocations fail while it is told so.
OUT_OF_MEMORY = """
import ctypes, os, korvane
allocations = ctypes.CDLL(os.environ["KORVANE_TEST_ALLOCATION_FAILURE"])
with korvane.Bus(port=2) as bus:
    module = bus.module(1)
    allocations.korvane_test_fail_allocations(1)
    try:
        module.analog_in(3)
    except korvane.OutOfMemory as error:
        caught = error
    finally:
        allocations.korvane_test_fail_allocations(0)
    print(type(caught).__name__, caught.status, caught.operation, caught.address, module.address)
    print(module.analog_in(3))
"""


def test_the_library_out_of_memory_raises_out_of_memory(simulator):
    preload = os.environ.get("KORVANE_TEST_ALLOCATION_FAILURE")
    if not preload:
        pytest.skip("KORVANE_TEST_ALLOCATION_FAILURE is not set (ctest sets it)")
    # A reply longer than any short-string buffer, so that reading it allocates.
    sim = simulator("-m", "1", "--garbage", "." * 40)
    run = run_python(OUT_OF_MEMORY, env={"LD_PRELOAD": preload, "KORVANE_COM2": sim.device})
    assert run.returncode == 0, run.stderr
    assert run.stdout == "OutOfMemory -5 ADIn 1 1\n1536.0\n"


# The package's statuses against the C header and the core's table of statuses.
CORE = Path(__file__).resolve().parents[2] / "include" / "korvane"


def c_statuses():
    """The status codes korvane.h declares, by name."""
    text = (CORE / "korvane.h").read_text()
    block = re.search(r"enum KorvaneStatus \{(.*?)\};", text, re.S).group(1)
    return {name: int(code) for name, code in re.findall(r"(Status\w+)\s*=\s*(-?\d+)", block)}


def table_statuses():
    """The rows of the core's status table: name -> (words, key)."""
    text = (CORE / "status.h").read_text()
    return {name: (words, key) for name, words, key in re.findall(r'\{(Status\w+), "([^"]*)", "([^"]*)"', text)}


def test_every_failure_status_of_the_c_header_has_its_error_class():
    codes = c_statuses()
    assert codes["StatusOk"] == 0
    failures = {code for name, code in codes.items() if name != "StatusOk"}
    assert set(korvane.errors.STATUS_ERRORS) == failures
    for code, cls in korvane.errors.STATUS_ERRORS.items():
        assert cls.code == code and issubclass(cls, korvane.Error)


def test_every_status_of_the_c_header_is_a_row_of_the_core_table():
    rows = table_statuses()
    assert set(c_statuses()) <= set(rows)
    # The classes are named for the table's key: bad_reply -> BadReply.
    for name, code in c_statuses().items():
        if code == 0:
            continue
        key = rows[name][1]
        assert korvane.errors.STATUS_ERRORS[code].__name__ == "".join(w.capitalize() for w in key.split("_"))
