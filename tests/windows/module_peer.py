#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A scripted I/O module on pseudo-terminals, for the Windows tests under Wine.

Each --link NAME=PATH opens a pseudo-terminal, puts it in raw mode and points
PATH (a Wine dosdevices entry such as $WINEPREFIX/dosdevices/com3) at its
slave side. Frames "#...$" that arrive on a master are looked up in the script
and answered; frames the script does not know get no answer (silence).

Script lines (blank lines and lines starting with ";" are ignored):
    [@NAME] FRAME REPLY [+MS REPLY]...
FRAME is the exact frame, or a prefix ending in "*". @NAME limits the line to
one port. REPLY is text with \\xNN escapes, written in one write; "+MS" waits
MS milliseconds before the next part; a REPLY of "-" sends nothing. The first
matching line wins.

The peer keeps each slave open itself, so a host that closes and reopens the
port never hangs the line up. It writes "ready" to --ready once every link is
in place and runs until SIGTERM or --max-seconds.
"""
import argparse
import heapq
import os
import select
import signal
import sys
import time
import tty


def decode(text):
    return text.encode("ascii").decode("unicode_escape").encode("latin-1")


def parse_script(path):
    rules = []
    with open(path, encoding="ascii") as script:
        for number, line in enumerate(script, 1):
            fields = line.split()
            if not fields or fields[0].startswith(";"):
                continue
            port = None
            if fields[0].startswith("@"):
                port, fields = fields[0][1:], fields[1:]
            if len(fields) < 2:
                sys.exit(f"{path}:{number}: a frame and a reply are needed")
            frame, parts, delay = fields[0], [], 0
            for field in fields[1:]:
                if field.startswith("+") and field[1:].isdigit():
                    delay += int(field[1:])
                elif field != "-":
                    parts.append((delay, decode(field)))
            rules.append((port, frame, parts))
    return rules


def find_reply(rules, port, frame):
    text = frame.decode("latin-1")
    for rule_port, pattern, parts in rules:
        if rule_port not in (None, port):
            continue
        if pattern.endswith("*") and text.startswith(pattern[:-1]) or text == pattern:
            return parts
    return None


class Pty:
    def __init__(self, name, link):
        self.name = name
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.link = link
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(self.slave), link)
        self.pending = b""

    def frames(self, data):
        """The complete frames in what arrived so far; keeps a partial one."""
        self.pending += data
        while True:
            start = self.pending.find(b"#")
            if start < 0:
                self.pending = b""
                return
            end = self.pending.find(b"$", start)
            if end < 0:
                self.pending = self.pending[start:]
                return
            yield self.pending[start:end + 1]
            self.pending = self.pending[end + 1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", required=True)
    parser.add_argument("--link", action="append", required=True, metavar="NAME=PATH")
    parser.add_argument("--ready", required=True)
    parser.add_argument("--log", default=None)
    parser.add_argument("--max-seconds", type=float, default=900)
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    rules = parse_script(args.script)
    ports = []
    for item in args.link:
        name, _, link = item.partition("=")
        ports.append(Pty(name, link))
    log = open(args.log, "a", buffering=1) if args.log else None
    with open(args.ready + ".tmp", "w") as ready:
        ready.write("ready\n")
    os.replace(args.ready + ".tmp", args.ready)

    by_fd = {p.master: p for p in ports}
    scheduled = []  # (due time, sequence, port, bytes)
    sequence = 0
    stop = time.monotonic() + args.max_seconds
    try:
        while time.monotonic() < stop:
            now = time.monotonic()
            while scheduled and scheduled[0][0] <= now:
                _, _, port, data = heapq.heappop(scheduled)
                os.write(port.master, data)
            timeout = min(scheduled[0][0] - now if scheduled else 0.5, 0.5)
            readable, _, _ = select.select(list(by_fd), [], [], max(timeout, 0))
            for fd in readable:
                port = by_fd[fd]
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                for frame in port.frames(data):
                    parts = find_reply(rules, port.name, frame)
                    if log:
                        log.write(f"{time.monotonic():.3f} {port.name} {frame!r} -> "
                                  f"{[p for _, p in parts] if parts is not None else 'silence'}\n")
                    start = time.monotonic()
                    for delay, part in parts or []:
                        if delay == 0 and not scheduled:
                            os.write(port.master, part)
                        else:
                            sequence += 1
                            heapq.heappush(scheduled, (start + delay / 1000.0, sequence, port, part))
    finally:
        for port in ports:
            if os.path.islink(port.link) and os.readlink(port.link) == os.ttyname(port.slave):
                os.unlink(port.link)


if __name__ == "__main__":
    main()
