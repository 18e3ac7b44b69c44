# SPDX-License-Identifier: MIT
"""Finding the library, and korvane.raw: the ten functions as the C
interface has them. Loading happens once per process, so each way of
finding the library is tried in a process of its own."""
import ctypes
import ctypes.util
import os

import pytest

import korvane
from conftest import LIBRARY, run_python

# Prints where the library came from, or the error that it could not be loaded.
LOAD = """
import korvane
try:
    with korvane.Bus(port=2) as bus:
        print("loaded", korvane.raw.library()._name)
except korvane.LibraryNotFound as error:
    print(error)
"""


def load(sim, **env):
    run = run_python(LOAD, env={"KORVANE_COM2": sim.device, **env})
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_korvane_library_names_the_library(simulator):
    assert load(simulator("-m", "1"), KORVANE_LIBRARY=LIBRARY) == f"loaded {LIBRARY}\n"


def test_without_korvane_library_the_dynamic_loader_finds_it(simulator):
    out = load(simulator("-m", "1"), KORVANE_LIBRARY=None, LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
    assert out == "loaded libkorvane.so.1\n"


@pytest.mark.parametrize("given, complaint", [
    ("/nonexistent/libkorvane.so.1", "KORVANE_LIBRARY=/nonexistent/libkorvane.so.1: "),
    (ctypes.util.find_library("m"), "was loaded but has no function InitPort: it is not the korvane library"),
], ids=["missing", "another library"])
def test_a_library_given_that_cannot_serve_says_so(simulator, given, complaint):
    out = load(simulator("-m", "1"), KORVANE_LIBRARY=given)
    assert complaint in out


def test_a_library_not_found_names_every_place_looked(simulator):
    if ctypes.util.find_library("korvane") or os.path.exists("/usr/local/lib/libkorvane.so.1"):
        pytest.skip("korvane is installed on this machine")
    out = load(simulator("-m", "1"), KORVANE_LIBRARY=None, LD_LIBRARY_PATH=None)
    assert out.startswith("cannot load the korvane library; looked for\n")
    assert "  libkorvane.so.1 through the dynamic loader" in out
    assert "  /usr/local/lib/libkorvane.so.1: " in out
    assert "Set KORVANE_LIBRARY" in out


@pytest.fixture
def raw_port(simulator, monkeypatch):
    """Port 2 on module 1, opened through korvane.raw and closed after the test."""
    sim = simulator("-m", "1")
    monkeypatch.setenv("KORVANE_COM2", sim.device)
    assert korvane.raw.InitPort(2, 9600) == korvane.raw.StatusOk
    yield sim
    assert korvane.raw.ClosePort() == 0


def test_raw_functions_take_and_write_back_as_in_c(raw_port):
    raw = korvane.raw
    address, value, state, values = ctypes.c_int32(1), ctypes.c_float(), ctypes.c_int32(), (ctypes.c_int32 * 8)()
    assert raw.ADIn(ctypes.byref(address), 3, ctypes.byref(value)) == 0 and value.value == 1536.0
    assert raw.AD8In(ctypes.byref(address), values) == 0 and list(values)[1:3] == [512, 1024]
    assert raw.DAOut(ctypes.byref(address), 1, 1234.5) == 0  # a float argument, rounded half to even
    assert raw.DigIn(ctypes.byref(address), 1, ctypes.byref(state)) == 0 and state.value == 1
    assert raw.DigInExt(ctypes.byref(address), 1, ctypes.byref(state)) == 0 and state.value == 0
    assert raw.Dig4In(ctypes.byref(address), ctypes.byref(state)) == 0 and state.value == 5
    assert raw.Dig16In(ctypes.byref(address), ctypes.byref(state)) == 0 and state.value == 0x1234
    assert raw.DigOut(ctypes.byref(address), 20, 1) == 0
    module = raw_port.module(1)
    assert module["analog_outputs"][1] == 1234 and module["digital_outputs"][20] == 1
    # A failure writes -1 back into the caller's address, as in C.
    assert raw.ADIn(ctypes.byref(address), 99, ctypes.byref(value)) == raw.StatusModuleError
    assert (address.value, value.value) == (-1, -1.0)


def test_raw_sends_what_the_module_methods_refuse_as_c_would(raw_port):
    raw = korvane.raw
    address = ctypes.c_int32(1)
    # Output 12 set to 5 is read by the module as output 1 set to 20005.
    assert raw.DAOut(ctypes.byref(address), 12, 5) == raw.StatusOk
    assert raw_port.module(1)["analog_outputs"][1] == 20005
    assert raw.DigOut(ctypes.byref(address), 7, 2) == raw.StatusModuleError
    assert raw_port.frames() == ["#1D120005$", "#1S072$"]


@pytest.mark.parametrize("call", [
    "raw.DigOut(a, 2 ** 33 + 5, 1)",  # its low 32 bits would send #1S051$
    "raw.DigOut(a, 5, 2 ** 32 + 1)",
    "raw.DigIn(a, -2 ** 31 - 1, s)",
    "raw.DigInExt(a, 2 ** 31, s)",
    "raw.ADIn(a, 2 ** 32 + 3, v)",
    "raw.DAOut(a, 2 ** 40, 1.0)",
    "raw.InitPort(2 ** 32 + 2, 9600)",
    "raw.InitPort(2, 2 ** 32 + 9600)",
])
def test_raw_refuses_integers_beyond_32_bits_instead_of_truncating(raw_port, call):
    names = {"raw": korvane.raw, "a": ctypes.byref(ctypes.c_int32(1)), "s": ctypes.byref(ctypes.c_int32()),
             "v": ctypes.byref(ctypes.c_float())}
    with pytest.raises(ValueError, match="does not fit in the 32 bits of the C interface"):
        eval(call, names)
    assert raw_port.frames() == []
