# SPDX-License-Identifier: MIT
"""Bus(rs485=...): the direction control reaches the library through
KORVANE_COM<n>_RS485 while the Bus is open, and only then; the simulator's
pseudo-terminal has neither kernel RS-485 mode nor an RTS line, so those
modes are refused with the library's words."""
import os

import pytest

import korvane


def test_off_reads_and_the_variable_stands_only_while_the_bus_is_open(simulator, monkeypatch):
    sim = simulator("-m", "1")
    monkeypatch.delenv("KORVANE_COM0", raising=False)
    monkeypatch.setenv("KORVANE_COM0_RS485", "kernel")  # the host's own, put back at the close
    with korvane.Bus(device=sim.device, rs485="off") as bus:
        assert os.environ["KORVANE_COM0_RS485"] == "off"
        assert bus.module(1).analog_in(3) == 1536.0
    assert os.environ["KORVANE_COM0_RS485"] == "kernel"


@pytest.mark.parametrize("rs485", ["kernel", "rts", "rts,rts_on_send=low,delay_after_send_us=500"])
def test_a_mode_the_device_does_not_have_fails_the_open_and_sends_nothing(simulator, monkeypatch, rs485):
    sim = simulator("-m", "1")
    monkeypatch.setenv("KORVANE_COM5", sim.device)
    monkeypatch.delenv("KORVANE_COM5_RS485", raising=False)
    with pytest.raises(korvane.PortNotOpen) as refused:
        korvane.Bus(port=5, rs485=rs485).open()
    assert refused.value.status == -1
    assert "KORVANE_COM5_RS485" not in os.environ
    # Without it the same port opens.
    with korvane.Bus(port=5) as bus:
        assert bus.module(1).digital_in16() == 0x1234
    assert sim.frames() == ["#1V$"]


def test_a_network_line_with_a_mode_is_refused(simulator):
    sim = simulator("-m", "1", "--tcp", "127.0.0.1:0")
    with pytest.raises(korvane.PortNotOpen):
        korvane.Bus(device=sim.url, rs485="rts").open()
    with korvane.Bus(device=sim.url, rs485="off") as bus:
        assert bus.module(1).analog_in(2) == 1024.0


@pytest.mark.parametrize("rs485, error, words", [
    ("auto", ValueError, "unknown mode 'auto'"),
    ("rts,rts_on_send=mid", ValueError, "'rts_on_send=mid' is not"),
    ("rts,delay_before_send_us=1000001", ValueError, "a delay is 0 to 1000000"),
    ("rts,delay_after_send_us=-5", ValueError, "'delay_after_send_us=-5' is not"),
    ("off,rts_on_send=low", ValueError, "needs the mode kernel or rts"),
    (True, TypeError, "rs485 must be a str"),
])
def test_a_malformed_setting_is_refused_before_anything_opens(rs485, error, words):
    with pytest.raises(error, match=words):
        korvane.Bus(device="/dev/null", rs485=rs485)
