# SPDX-License-Identifier: MIT
"""Fixtures of the korvane package's tests: korvane-sim processes, a Bus on
one of them, and Python programs run as processes of their own.

ctest sets KORVANE_SIM (the simulator program of the build), KORVANE_LIBRARY
(its libkorvane.so.1) and PYTHONPATH (python/ of the source tree).
"""
import json
import os
import signal
import select
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import korvane

SIM = os.environ.get("KORVANE_SIM", "")
LIBRARY = os.environ.get("KORVANE_LIBRARY", "")
START_SECONDS = 10
CHILD_SECONDS = 60


def pytest_configure(config):
    if not (os.access(SIM, os.X_OK) and os.path.isfile(LIBRARY)):
        raise pytest.UsageError("set KORVANE_SIM to korvane-sim and KORVANE_LIBRARY to libkorvane.so.1 "
                                f"(now {SIM!r} and {LIBRARY!r}); ctest does")


class Simulator:
    """korvane-sim with `arguments` (and a configuration file holding
    `config`), logging every frame; serves until stop()."""

    def __init__(self, *arguments, config=None):
        self._dir = Path(tempfile.mkdtemp(prefix="korvane-pytest."))
        command = [SIM, "--verbose"]
        if config is not None:
            (self._dir / "bus.conf").write_text(config)
            command += ["--config", str(self._dir / "bus.conf")]
        self._log = open(self._dir / "log", "w+")
        self.process = subprocess.Popen(command + list(arguments), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=self._log)
        self._pending = b""
        self.device = self._line()
        # With --tcp: the URL of the line (a tcp:// or rfc2217:// one).
        self.url = self._line() if "--tcp" in arguments else None

    def _line(self):
        """The next line the simulator prints on stdout."""
        deadline = time.monotonic() + START_SECONDS
        fd = self.process.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError(f"korvane-sim printed no line within {START_SECONDS} s:\n{self.log()}")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError(f"korvane-sim exited ({self.process.wait()}):\n{self.log()}")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def log(self):
        self._log.seek(0)
        return self._log.read()

    def frames(self):
        """Every frame the simulator has received so far, in order."""
        return [line.split("<- ", 1)[1] for line in self.log().splitlines() if " <- " in line]

    def module(self, address):
        """The state of the module at `address` as the simulator dumps it now."""
        self.process.send_signal(signal.SIGUSR1)
        state = json.loads(self._line())
        return next(m for m in state["modules"] if m["address"] == address)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self._log.close()
        shutil.rmtree(self._dir, ignore_errors=True)


@pytest.fixture
def simulator():
    """Starts a Simulator(*arguments, config=...); each is stopped after the test."""
    started = []

    def start(*arguments, config=None):
        started.append(Simulator(*arguments, config=config))
        return started[-1]

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def bus_on(monkeypatch):
    """Opens a korvane.Bus on a Simulator's device (as port 2 unless told);
    the Bus is closed after the test."""
    opened = []

    def open_bus(sim, port=2):
        monkeypatch.setenv(f"KORVANE_COM{port}", sim.device)
        opened.append(korvane.Bus(port=port).open())
        return opened[-1]

    yield open_bus
    for bus in opened:
        bus.close()


def run_python(code, env=None, cwd=None):
    """Runs `code` in a python3 process of its own (this interpreter, this
    environment plus `env`; a value of None removes the variable)."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return subprocess.run([sys.executable, "-c", code], env=environment, cwd=cwd, capture_output=True,
                          text=True, timeout=CHILD_SECONDS, stdin=subprocess.DEVNULL)
