# SPDX-License-Identifier: MIT
"""The channel operations of korvane.Module on simulated modules: what each
reads or sets, the frames they send, and the arguments refused before
anything is sent."""
import math
import re
from decimal import Decimal  # noqa: F401 (used by the table's calls, which eval() compiles)
from fractions import Fraction

import pytest

import korvane

# Module 3 with inputs away from the simulator's defaults.
INPUTS = """\
module 3
ai 0 fixed 9
ai 3 fixed 777
ai 7 fixed 4095
di 2 on
di 3 off
ext 2 off
ext 3 on
word4 0xA $
word16 48879 0x
"""


@pytest.fixture
def module3(simulator, bus_on):
    sim = simulator(config=INPUTS)
    return sim, bus_on(sim).module(3)


def test_every_read_returns_what_the_module_holds(module3):
    sim, module = module3
    assert module.analog_in(3) == 777.0
    assert isinstance(module.analog_in(3), float)
    assert module.analog_in8() == [9, 512, 1024, 777, 2048, 2560, 3072, 4095]
    assert [module.digital_in(c) for c in range(4)] == [0, 1, 1, 0]
    assert [module.digital_in_ext(c) for c in range(4)] == [1, 0, 0, 1]
    assert module.digital_in4() == 0xA
    assert module.digital_in16() == 0xBEEF
    assert sim.frames() == ["#3A3$", "#3A3$", "#3L$", "#3E0$", "#3E1$", "#3E2$", "#3E3$",
                            "#3U0$", "#3U1$", "#3U2$", "#3U3$", "#3F$", "#3V$"]


@pytest.mark.parametrize("value, count, frame", [
    (47, 47, "#3D20047$"),
    (1234.5, 1234, "#3D21234$"),        # half to even
    (1235.5, 1236, "#3D21236$"),
    (-5, -5, "#3D2-0005$"),
    (Fraction(7, 2), 4, "#3D20004$"),
    (16777217, 16777216, "#3D216777216$"),  # a C float has 24 bits of mantissa
    (2147483520, 2147483520, "#3D22147483520$"),  # the largest float below 2**31
    (-2 ** 31, -2147483648, "#3D2-2147483648$"),
])
def test_analog_out_sends_the_value_as_a_rounded_count(module3, value, count, frame):
    sim, module = module3
    module.analog_out(2, 5)
    module.analog_out(2, value)
    assert sim.module(3)["analog_outputs"][2] == count
    assert sim.frames()[-1] == frame


def test_digital_out_sets_low_and_high_channels(module3):
    sim, module = module3
    for channel, state in [(7, True), (0, 1), (15, True), (16, 1), (31, True), (7, False), (16, 0)]:
        module.digital_out(channel, state)
    outputs = sim.module(3)["digital_outputs"]
    assert [c for c, on in enumerate(outputs) if on] == [0, 15, 31]
    assert sim.frames() == ["#3S071$", "#3S001$", "#3S151$", "#3C001$", "#3C151$", "#3S070$", "#3C000$"]


def test_the_last_arguments_taken_go_out(simulator, bus_on):
    sim = simulator("-m", "1")
    module = bus_on(sim).module(1)
    with pytest.raises(korvane.ModuleError):  # no module has such a channel
        module.analog_in(2 ** 31 - 1)
    module.analog_out(0, 5)
    with pytest.raises(korvane.ModuleError):  # the simulated module has outputs 0-7
        module.analog_out(9, -5)
    assert module.digital_in(0) == 0
    module.digital_out(0, 0)
    with pytest.raises(korvane.ModuleError):  # and digital outputs 0-31
        module.digital_out(115, True)
    assert sim.frames() == ["#1A2147483647$", "#1D00005$", "#1D9-0005$", "#1E0$", "#1S000$", "#1C991$"]


# Arguments whose frame a module would read as another command (analog
# output 12 set to 5 would go out as #3D120005$: output 1 set to 20005), and
# the limit the refusal names.
@pytest.mark.parametrize("call, limit", [
    ("m.analog_out(12, 5)", "analog output channel 12 is outside 0-9"),
    ("m.analog_out(10, 5)", "analog output channel 10 is outside 0-9"),
    ("m.analog_out(-1, 5)", "analog output channel -1 is outside 0-9"),
    ("m.analog_in(-1)", "analog input channel -1 is below 0"),
    ("m.analog_in(-2 ** 31)", "analog input channel -2147483648 is below 0"),
    ("m.digital_in(-3)", "digital input channel -3 is below 0"),
    ("m.digital_in_ext(-3)", "extended digital input channel -3 is below 0"),
    ("m.digital_out(-1, 1)", "digital output channel -1 is outside 0-115"),
    ("m.digital_out(116, True)", "digital output channel 116 is outside 0-115"),
    ("m.digital_out(7, 2)", "digital output state 2 is neither 0 nor 1"),
    ("m.digital_out(20, -1)", "digital output state -1 is neither 0 nor 1"),
], ids=lambda case: case if case.startswith("m.") else "")
def test_an_ambiguous_frame_is_refused_naming_the_limit(module3, call, limit):
    sim, module = module3
    with pytest.raises(ValueError, match=f"^{limit}: a module would read its frame as another command; "
                                         "nothing was sent$"):
        eval(call, {"m": module})
    assert sim.frames() == []


# A value the C interface would send clamped (or NaN as 0000) is not what was asked for.
@pytest.mark.parametrize("value, reason", [
    (1e12, "analog output value 1000000000000 does not fit in 32 bits after rounding"),
    (2147483600, "analog output value 2147483600 does not fit in 32 bits after rounding"),  # its float is 2**31
    (-1e39, "analog output value -1e+39 does not fit in 32 bits after rounding"),  # beyond a C float
    (-math.inf, "analog output value -inf is not a finite number"),
    (math.nan, "analog output value nan is not a finite number"),
], ids=str)
def test_an_analog_value_that_would_be_clamped_is_refused(module3, value, reason):
    sim, module = module3
    with pytest.raises(ValueError, match=f"^{re.escape(reason)}.*; nothing was sent$"):
        module.analog_out(2, value)
    assert sim.frames() == []


def refused(call, error):
    """A case of the table below: `call` on a Module `m`, and the error it raises."""
    return pytest.param(eval("lambda m: " + call), error, id=call)


@pytest.mark.parametrize("call, error", [
    refused("m.analog_in(True)", TypeError),
    refused("m.analog_in(1.0)", TypeError),
    refused('m.analog_in("1")', TypeError),
    refused("m.analog_in(2 ** 31)", ValueError),
    refused("m.digital_in(-2 ** 31 - 1)", ValueError),
    refused("m.digital_in_ext(None)", TypeError),
    refused("m.digital_out(False, 1)", TypeError),
    refused("m.digital_out(1, 2 ** 31)", ValueError),
    refused('m.digital_out(1, "on")', TypeError),
    refused("m.analog_out(2 ** 31, 1.0)", ValueError),
    refused("m.analog_out(0, True)", TypeError),
    refused('m.analog_out(0, "1.5")', TypeError),
    refused("m.analog_out(0, 1j)", TypeError),
    refused('m.analog_out(0, Decimal("1.5"))', TypeError),
    refused("m.analog_out(0, None)", TypeError),
    refused("m.analog_out(0, 10 ** 400)", ValueError),
    refused("m.bus.module(True)", TypeError),
    refused("m.bus.module(2 ** 31)", ValueError),
    refused('m.bus.scan([1, "2"])', TypeError),  # not even address 1 is probed
    # settle is checked before the first probe too.
    refused("m.bus.scan([3], settle=math.inf)", ValueError),
    refused("m.bus.scan([3], settle=10 ** 400)", ValueError),
    refused("m.bus.scan([3], settle=3601)", ValueError),
    refused("m.bus.scan([3], settle=-0.1)", ValueError),
    refused("m.bus.scan([3], settle=math.nan)", ValueError),
    refused('m.bus.scan([3], settle="1")', TypeError),
    refused("m.bus.scan([3], settle=True)", TypeError),
])
def test_bad_arguments_are_refused_before_anything_is_sent(module3, call, error):
    sim, module = module3
    with pytest.raises(error):
        call(module)
    assert sim.frames() == []


@pytest.mark.parametrize("arguments, error", [
    ({"port": True}, TypeError),
    ({"port": "2"}, TypeError),
    ({"baud": 2 ** 31}, ValueError),
    ({"baud": 9600.0}, TypeError),
])
def test_bad_port_numbers_are_refused(arguments, error):
    with pytest.raises(error):
        korvane.Bus(**arguments)
