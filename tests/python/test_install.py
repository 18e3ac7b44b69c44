# SPDX-License-Identifier: MIT
"""`pip install ./python` into a fresh virtual environment without a network,
as docs/python.md tells, then `import korvane` from another directory."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]

# The script of docs/python.md, and what the package it imported knows of itself.
SCRIPT = """\
import korvane
with korvane.Bus(port=1) as bus:
    print(bus.module(1).analog_in(3))
import importlib.metadata, pathlib
print(korvane.__version__, importlib.metadata.version("korvane"))
print(pathlib.Path(korvane.__file__).parent.relative_to(pathlib.Path(__import__("sys").prefix)))
print(sorted(p.name for p in pathlib.Path(korvane.__file__).parent.iterdir() if p.is_file()))
dist = importlib.metadata.distribution("korvane")
print(dist.metadata["License"], repr(dist.read_text("LICENSE")))
"""


def run(command, cwd, env):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=240,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_pip_installs_the_package_into_a_fresh_venv_without_a_network(simulator, tmp_path):
    # Built from a copy, so that the build leaves nothing in the source tree.
    shutil.copytree(SOURCE / "python", tmp_path / "python",
                    ignore=shutil.ignore_patterns("*.egg-info", "__pycache__"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    env["PIP_NO_INDEX"] = "1"  # nothing may be fetched
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"

    run([sys.executable, "-m", "venv", "venv"], tmp_path, env)
    python = str(tmp_path / "venv" / "bin" / "python")
    run([python, "-m", "pip", "install", "./python"], tmp_path, env)

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    sim = simulator("-m", "1")
    out = run([python, "-c", SCRIPT], elsewhere, {**env, "KORVANE_COM1": sim.device}).splitlines()

    version = re.search(r"project\(korvane VERSION (\d+\.\d+\.\d+)", (SOURCE / "CMakeLists.txt").read_text()).group(1)
    assert out[0] == "1536.0"
    assert out[1] == f"{version} {version}"
    assert re.fullmatch(r"lib/python3\.\d+/site-packages/korvane", out[2])
    assert out[3] == "['__init__.py', '_checks.py', '_library.py', 'bus.py', 'errors.py', 'py.typed', 'raw.py']"
    # The licence goes with the package: named in its metadata, its text in the .dist-info.
    assert out[4] == "MIT " + repr((SOURCE / "LICENSE").read_text())
