#!/usr/bin/env python3
"""Runs the code blocks of korvane's documentation that are marked to run.

A fenced block is checked when the word `check` follows its language:

    ```c check                 compiled as a C host and run; must exit 0
    ```python check            run with python3; must exit 0
    ```sh check                run with bash -e; must exit 0
    ```c check file=host.c     not run: saved as host.c for the blocks after it

Any other block (```c, ```sh, ```text ...) is prose and left alone. The
blocks of one document share a scratch directory, their working directory,
so a saved file is there for a later `sh check` block; each document gets a
fresh one.

Every block runs against a korvane installed from the build tree into a
scratch prefix, as a host would see it: its bin/ leads PATH (korvane,
korvane-sim), CPATH, LIBRARY_PATH, LD_LIBRARY_PATH and PKG_CONFIG_PATH name
its include/ and lib/ (so `cc host.c -lkorvane` builds),
KORVANE_LIBRARY names lib/libkorvane.so.1 (for ctypes), and PYTHONPATH
leads with python/ of the source tree (for `import korvane`). Ports 1, 2 and 3
are three module simulators (korvane-sim with modules 1, 2 and 7, every
channel at its default), one per port, through KORVANE_COM1..KORVANE_COM3.
A C block is built with `cc -std=c11 -Wall -Wextra -Werror -lkorvane`.

    check_docs.py --build DIR [--cmake CMAKE] [--cc CC] FILE.md|TREE...
    check_docs.py --self-test --build DIR ...   (checks the checker)

A TREE (a directory) stands for its README.md and docs/*.md.
Prints one line per block and ends with "docs: N passed, N failed"; exits 1
when a block failed or no block was found.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^(```+|~~~+)\s*([A-Za-z0-9_+-]*)(.*)$")
PORTS = (1, 2, 3)
BLOCK_SECONDS = 60


class Block:
    def __init__(self, path, line, language, words, text):
        self.path = path
        self.line = line
        self.language = language
        self.words = words
        self.text = text

    @property
    def checked(self):
        return "check" in self.words

    @property
    def save_as(self):
        for word in self.words:
            if word.startswith("file="):
                return word[len("file="):]
        return None

    def where(self):
        return f"{self.path}:{self.line} {self.language}"


def blocks_of(path):
    """Every fenced block of a Markdown file, in order."""
    lines = Path(path).read_text().splitlines()
    found = []
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        fence, language, rest = match.group(1), match.group(2), match.group(3)
        start = i + 1
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        i += 1
        found.append(Block(path, start, language, rest.split(), "\n".join(body) + "\n"))
    return found


class Simulators:
    """One korvane-sim per port, stopped on exit."""

    def __init__(self, program):
        self.program = program
        self.processes = []
        self.devices = {}

    def __enter__(self):
        for port in PORTS:
            process = subprocess.Popen([self.program, "-m", "1", "-m", "2", "-m", "7"],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
            self.processes.append(process)
            device = process.stdout.readline().strip()
            if not device:
                raise RuntimeError(f"{self.program} printed no device path")
            self.devices[port] = device
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def install_tree(cmake, build, prefix):
    subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)


def environment(prefix, devices):
    env = dict(os.environ)
    lib = os.path.join(prefix, "lib")

    def lead(name, value):
        env[name] = value + (os.pathsep + env[name] if env.get(name) else "")

    lead("PATH", os.path.join(prefix, "bin"))
    lead("CPATH", os.path.join(prefix, "include"))
    lead("LIBRARY_PATH", lib)
    lead("LD_LIBRARY_PATH", lib)
    lead("PKG_CONFIG_PATH", os.path.join(lib, "pkgconfig"))
    lead("PYTHONPATH", str(SOURCE / "python"))
    env["KORVANE_LIBRARY"] = os.path.join(lib, "libkorvane.so.1")
    for port, device in devices.items():
        env[f"KORVANE_COM{port}"] = device
    return env


def run_block(block, workdir, env, cc):
    """None when the block passed (or was saved), else what went wrong."""
    if block.save_as:
        (workdir / block.save_as).write_text(block.text)
        return None
    if block.language == "c":
        source = workdir / f"block_{block.line}.c"
        program = workdir / f"block_{block.line}"
        source.write_text(block.text)
        build = subprocess.run([cc, "-std=c11", "-Wall", "-Wextra", "-Werror", str(source), "-lkorvane",
                                "-o", str(program)], cwd=workdir, env=env, capture_output=True, text=True)
        if build.returncode != 0:
            return "does not compile:\n" + build.stderr
        command = [str(program)]
    elif block.language == "python":
        command = [sys.executable, "-c", block.text]
    elif block.language in ("sh", "bash", "shell"):
        command = ["bash", "-e", "-c", block.text]
    else:
        return f"no way to run a `{block.language}` block"
    try:
        run = subprocess.run(command, cwd=workdir, env=env, capture_output=True, text=True,
                             timeout=BLOCK_SECONDS, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return f"still running after {BLOCK_SECONDS} s"
    if run.returncode != 0:
        return f"exit status {run.returncode}\n--- stdout\n{run.stdout}--- stderr\n{run.stderr}"
    return None


def check_documents(paths, prefix, cc, report):
    """(passed, failed) over the checked blocks of `paths`."""
    passed = failed = 0
    sim = os.path.join(prefix, "bin", "korvane-sim")
    for path in paths:
        blocks = [b for b in blocks_of(path) if b.checked]
        if not blocks:
            continue
        with tempfile.TemporaryDirectory(prefix="korvane-docs.") as scratch, Simulators(sim) as sims:
            env = environment(prefix, sims.devices)
            for block in blocks:
                problem = run_block(block, Path(scratch), env, cc)
                if problem is None:
                    passed += 1
                    report(f"ok   {block.where()}")
                else:
                    failed += 1
                    report(f"FAIL {block.where()}: {problem}")
    return passed, failed


SELF_TEST = """\
```c check
#include <stdio.h>
#include "korvane.h"
int main(void) {
  int32_t address = 7;
  int32_t bits = 0;
  if (InitPort(3, 9600) != 0) return 1;
  if (Dig16In(&address, &bits) != StatusOk || bits != 4660) return 2;
  return 0;
}
```

```c check file=saved.c
int main(void) { return 3; }
```

```sh check
test -f saved.c
korvane --version
```

```python check
import ctypes, os
lib = ctypes.CDLL(os.environ["KORVANE_LIBRARY"])
lib.InitPort.argtypes = [ctypes.c_int32, ctypes.c_int32]
assert lib.InitPort(1, 9600) == 0
```

```sh
exit 1   # not marked: never run
```

```sh check
exit 4
```

```c check
int main(void) { undeclared(); return 0; }
```
"""


def self_test(prefix, cc):
    """The checker passes good blocks, fails bad ones and skips unmarked ones."""
    with tempfile.TemporaryDirectory(prefix="korvane-docs-self.") as scratch:
        doc = Path(scratch) / "sample.md"
        doc.write_text(SELF_TEST)
        lines = []
        passed, failed = check_documents([doc], prefix, cc, lines.append)
    verdicts = [line.split()[0] + " " + line.split()[1].rsplit(":", 1)[1] for line in lines]
    expected = ["ok 1", "ok 13", "ok 17", "ok 22", "FAIL 33", "FAIL 37"]
    print("\n".join(lines))
    ok = (passed, failed) == (4, 2) and verdicts == expected
    print(f"self-test: {1 if ok else 0} passed, {0 if ok else 1} failed")
    return 0 if ok else 1


def documents(names):
    """The Markdown files named, a directory standing for README.md and docs/*.md."""
    paths = []
    for name in names:
        path = Path(name)
        if path.is_dir():
            paths += [p for p in [path / "README.md"] if p.exists()] + sorted((path / "docs").glob("*.md"))
        else:
            paths.append(path)
    return paths


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the korvane build directory")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cc", default=os.environ.get("CC", "cc"))
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("files", nargs="*")
    options = parser.parse_args(argv)

    prefix = tempfile.mkdtemp(prefix="korvane-docs-prefix.")
    try:
        install_tree(options.cmake, options.build, prefix)
        if options.self_test:
            return self_test(prefix, options.cc)
        passed, failed = check_documents(documents(options.files), prefix, options.cc, print)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    if passed + failed == 0:
        print("docs: no block is marked `check`")
        return 1
    print(f"docs: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
