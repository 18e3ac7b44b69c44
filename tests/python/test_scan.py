# SPDX-License-Identifier: MIT
"""Bus.scan: the addresses where a module answers, a late reply not taken
for the next address's. An address without a module costs the library's
3000 ms wait, so the ranges are short."""


def test_scan_lists_every_address_that_answers(simulator, bus_on):
    # Nothing at 2; module 3 answers every frame with ER, which is an answer too.
    sim = simulator("-m", "1", "-m", "3", "--error-rate", "1", "-m", "4")
    assert bus_on(sim).scan(range(1, 5)) == [1, 3, 4]
    # Each answer was confirmed by a second probe.
    assert sim.frames() == ["#1E0$", "#1E0$", "#2E0$", "#3E0$", "#3E0$", "#4E0$", "#4E0$"]


def test_a_late_reply_is_not_taken_for_the_next_address(simulator, bus_on):
    # Module 1 answers 3.5 s late, past the library's wait: its reply arrives
    # during the probe of address 2, where nothing is.
    sim = simulator("-m", "1", "--delay", "3500", "-m", "3")
    assert bus_on(sim).scan([1, 2, 3]) == [3]
    assert sim.frames() == ["#1E0$", "#2E0$", "#2E0$", "#3E0$", "#3E0$"]
