#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the code blocks of korvane's documentation that are marked to run.

A fenced block is checked when the word `check` follows its language:

    ```c check                 compiled as a C host and run; must exit 0
    ```python check            run with python3; must exit 0
    ```sh check                run with bash -e; must exit 0
    ```c check file=host.c     not run: saved as host.c for the blocks after it
    ```console check           a transcript: each `$ COMMAND` line is run with
                               bash, and what it prints (stdout and stderr in
                               the order written, as on a terminal) must be the
                               lines after it, up to the next `$`;
                               `...` in a line stands for any text (a device
                               path, a time). Its exit status is not looked at.
    ```sh check wine           run only with --mingw-build DIR (the windows
                               stage): a 64-bit MinGW build, linked into the
                               scratch directory as build/mingw-x86_64 (with
                               include/ of the sources beside it), so that the
                               block names it as from the source tree; it may
                               take WINE_BLOCK_SECONDS (a fresh Wine prefix).
                               Skipped, and said so, without it.

Any other block (```c, ```sh, ```text ...) is prose and left alone. The
blocks of one document share a scratch directory, their working directory,
so a saved file is there for a later `sh check` block; each document gets a
fresh one. A block may leave a program running in the background (a
simulator it starts with `&` for the blocks after it): each block runs in a
session of its own, its output goes to files rather than pipes (so a program
left running does not hold the block open), and every session is stopped
once the document's last block has run, or when a block runs too long.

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
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^(```+|~~~+)\s*([A-Za-z0-9_+-]*)(.*)$")
PORTS = (1, 2, 3)
BLOCK_SECONDS = 60
WINE_BLOCK_SECONDS = 300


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
    def needs_wine(self):
        return "wine" in self.words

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


class Sessions:
    """The process sessions of a document's blocks, stopped together at its end."""

    def __init__(self):
        self.ids = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for sid in self.ids:
                try:
                    os.killpg(sid, sig)
                except (ProcessLookupError, PermissionError):
                    pass
            if sig == signal.SIGTERM and self.ids:
                time.sleep(0.2)  # let what was started remove its links and files

    def run(self, command, workdir, env, seconds=BLOCK_SECONDS):
        """(exit status or None on timeout, stdout, stderr) of `command`."""
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            process = subprocess.Popen(command, cwd=workdir, env=env, stdout=out, stderr=err,
                                       stdin=subprocess.DEVNULL, text=True, start_new_session=True)
            self.ids.append(process.pid)
            try:
                status = process.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                status = None
            out.seek(0)
            err.seek(0)
            return status, out.read(), err.read()


def transcript(text):
    """The (command, expected lines) of a console block."""
    steps = []
    for line in text.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return steps


def matches(expected, line):
    """Whether `line` is `expected`, each `...` in it standing for any text."""
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, line) is not None


def run_transcript(block, workdir, env, sessions):
    steps = transcript(block.text)
    if not steps:
        return "a console block without a `$ ` command"
    for command, expected in steps:
        status, out, _ = sessions.run(["bash", "-c", "exec 2>&1\n" + command], workdir, env)
        if status is None:
            return f"`{command}` still running after {BLOCK_SECONDS} s"
        got = out.splitlines()
        if len(got) != len(expected) or not all(matches(e, g) for e, g in zip(expected, got)):
            return f"`{command}` printed\n" + "\n".join(got) + "\n--- where the block shows\n" + "\n".join(expected)
    return None


def link_mingw_build(workdir, mingw_build):
    """build/mingw-x86_64 and include/ in the scratch directory, as in the source tree."""
    (workdir / "build").mkdir(exist_ok=True)
    for link, target in ((workdir / "build" / "mingw-x86_64", Path(mingw_build).resolve()),
                         (workdir / "include", SOURCE / "include")):
        if not link.exists():
            link.symlink_to(target)


def run_block(block, workdir, env, cc, sessions, mingw_build=None):
    """None when the block passed (or was saved), else what went wrong."""
    seconds = BLOCK_SECONDS
    if block.needs_wine:
        link_mingw_build(workdir, mingw_build)
        seconds = WINE_BLOCK_SECONDS
    if block.language == "console":
        return run_transcript(block, workdir, env, sessions)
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
    status, out, err = sessions.run(command, workdir, env, seconds)
    if status is None:
        return f"still running after {seconds} s"
    if status != 0:
        return f"exit status {status}\n--- stdout\n{out}--- stderr\n{err}"
    return None


def check_documents(paths, prefix, cc, report, mingw_build=None):
    """(passed, failed) over the checked blocks of `paths`."""
    passed = failed = 0
    sim = os.path.join(prefix, "bin", "korvane-sim")
    for path in paths:
        blocks = [b for b in blocks_of(path) if b.checked]
        if not blocks:
            continue
        with tempfile.TemporaryDirectory(prefix="korvane-docs.") as scratch, Simulators(sim) as sims, \
                Sessions() as sessions:
            env = environment(prefix, sims.devices)
            for block in blocks:
                if block.needs_wine and not mingw_build:
                    report(f"skip {block.where()}: a Wine block (the windows stage runs it, with --mingw-build)")
                    continue
                problem = run_block(block, Path(scratch), env, cc, sessions, mingw_build)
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

```sh check
sleep 300 > /dev/null &
echo $! > "$KORVANE_DOCS_SELF_TEST/sleeper.pid"
```

```sh check
kill -0 "$(cat "$KORVANE_DOCS_SELF_TEST/sleeper.pid")"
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

```console check
$ echo one; echo two >&2; exit 3
one
two
$ korvane din16 --port 3 --address 7 --json
{"command":"din16","address":7,...,"status":0,"status_name":"ok"}
```

```console check
$ echo 1536
512
```
"""


def gone(pid, seconds):
    """True once process `pid` has ended (and been reaped), within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True  # ended; its new parent has yet to reap it
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def self_test(prefix, cc):
    """The checker passes good blocks, fails bad ones and skips unmarked ones."""
    with tempfile.TemporaryDirectory(prefix="korvane-docs-self.") as scratch:
        doc = Path(scratch) / "sample.md"
        doc.write_text(SELF_TEST)
        lines = []
        os.environ["KORVANE_DOCS_SELF_TEST"] = scratch
        passed, failed = check_documents([doc], prefix, cc, lines.append)
        # What a block left running was stopped with its document.
        sleeper = int((Path(scratch) / "sleeper.pid").read_text())
        stopped = gone(sleeper, seconds=5)
    verdicts = [line.split()[0] + " " + line.split()[1].rsplit(":", 1)[1] for line in lines]
    if not stopped:
        lines.append(f"FAIL the program a block left running (pid {sleeper}) still runs")
    expected = ["ok 1", "ok 13", "ok 17", "ok 22", "ok 27", "ok 31", "FAIL 42", "FAIL 46", "ok 50", "FAIL 58"]
    print("\n".join(lines))
    ok = (passed, failed) == (7, 3) and verdicts == expected and stopped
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
    parser.add_argument("--mingw-build", help="a 64-bit MinGW build: run the blocks marked `wine` too")
    parser.add_argument("files", nargs="*")
    options = parser.parse_args(argv)

    prefix = tempfile.mkdtemp(prefix="korvane-docs-prefix.")
    try:
        install_tree(options.cmake, options.build, prefix)
        if options.self_test:
            return self_test(prefix, options.cc)
        passed, failed = check_documents(documents(options.files), prefix, options.cc, print, options.mingw_build)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    if passed + failed == 0:
        print("docs: no block is marked `check`")
        return 1
    print(f"docs: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
