# SPDX-License-Identifier: MIT
"""pyserial's RFC 2217 client reads a value through korvane-sim --tcp --rfc2217.

Usage: /usr/bin/python3 pyserial_client.py PATH-OF-korvane-sim
Exits 0 when the reply is right, 77 (skipped) without python3-serial.
"""
import subprocess
import sys

try:
    import serial
except ImportError:
    print("python3-serial is not installed: skipped")
    sys.exit(77)

sim = subprocess.Popen([sys.argv[1], "--tcp", "127.0.0.1:0", "--rfc2217"],
                       stdout=subprocess.PIPE, text=True)
try:
    sim.stdout.readline()  # the pseudo-terminal
    url = sim.stdout.readline().strip()
    assert url.startswith("rfc2217://127.0.0.1:"), url
    # The settings are negotiated at open: it fails unless the server
    # agrees to the option and acknowledges them.
    line = serial.serial_for_url(url, baudrate=19200, timeout=2)
    line.write(b"#1A3$")
    reply = line.read(9)
    line.close()
    print("reply", repr(reply))
    assert reply == b"\x021536\x03OK", reply
finally:
    sim.terminate()
    sim.wait(timeout=5)
