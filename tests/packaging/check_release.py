#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the release files of one version against the project version.

    check_release.py --source DIR [--deb FILE] [--zip FILE] [--wheel FILE] [--tool PROGRAM]...

The version is the one number in DIR/CMakeLists.txt (project(korvane VERSION
x.y.z)). Checked against it: the .deb's file name and control fields, the
Windows zip's name, layout and both DLLs (their machine type and the fixed and
string parts of their version resource), the Python wheel's name and metadata,
and `PROGRAM --version` of each tool. The zip and the wheel must also carry
DIR/LICENSE as it is (the zip's with Windows line ends).
Prints one line per check and ends with "N passed, N failed"; exits 1 when a
check failed.
"""
import argparse
import re
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

PE_MACHINE = {"x86": 0x014C, "x64": 0x8664}


def project_version(source):
    text = (Path(source) / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*korvane\s+VERSION\s+(\d+\.\d+\.\d+)", text)
    if not match:
        raise SystemExit("no project(korvane VERSION x.y.z) in CMakeLists.txt")
    return match.group(1)


def pe_machine(image):
    """The COFF machine field of a PE image, or None."""
    if image[:2] != b"MZ":
        return None
    (pe_offset,) = struct.unpack_from("<I", image, 0x3C)
    if image[pe_offset:pe_offset + 4] != b"PE\0\0":
        return None
    (machine,) = struct.unpack_from("<H", image, pe_offset + 4)
    return machine


def fixed_file_version(image):
    """(file version, product version) of VS_FIXEDFILEINFO as "a.b.c.d", or None."""
    at = image.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    _, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", image, at)

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    return dotted(file_ms, file_ls), dotted(product_ms, product_ls)


def version_string(image, key):
    """The value of a StringFileInfo entry (UTF-16LE key, padding, value), or None."""
    needle = (key + "\0").encode("utf-16-le")
    at = image.find(needle)
    if at < 0:
        return None
    at += len(needle)
    at += (4 - at % 4) % 4  # the value starts on a 32-bit boundary
    end = at
    while end + 1 < len(image) and image[end:end + 2] != b"\0\0":
        end += 2
    return image[at:end].decode("utf-16-le")


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, what, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail and not ok else ""))
        if ok:
            self.passed += 1
        else:
            self.failed += 1


def check_deb(checks, version, deb):
    deb = Path(deb)
    checks.expect(f"{deb.name} is named korvane_{version}_<arch>.deb",
                  re.fullmatch(rf"korvane_{re.escape(version)}_[a-z0-9]+\.deb", deb.name) is not None)
    fields = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Version"],
                            capture_output=True, text=True, check=False).stdout
    checks.expect(f"{deb.name} control: Package korvane, Version {version}",
                  f"Package: korvane\nVersion: {version}\n" in fields, fields)


def check_zip(checks, version, path, licence):
    path = Path(path)
    top = f"korvane-{version}-windows"
    checks.expect(f"{path.name} is named {top}.zip", path.name == f"{top}.zip")
    with zipfile.ZipFile(path) as archive:
        names = set(archive.namelist())
        wanted = [f"{top}/README.txt", f"{top}/include/korvane.h"]
        for arch in PE_MACHINE:
            wanted += [f"{top}/{arch}/korvane.dll", f"{top}/{arch}/korvane.exe", f"{top}/{arch}/libkorvane.dll.a",
                       f"{top}/{arch}/korvane.def"]
        for name in wanted:
            checks.expect(f"zip holds {name}", name in names)
        readme = archive.read(f"{top}/README.txt").decode() if f"{top}/README.txt" in names else ""
        checks.expect("README names the version", f"korvane {version} for Windows" in readme)
        name = f"{top}/LICENSE.txt"
        carried = archive.read(name) if name in names else b""
        checks.expect(f"zip holds {name}, the licence with Windows line ends",
                      carried == licence.replace(b"\n", b"\r\n"))
        for arch, machine in PE_MACHINE.items():
            tool = f"{top}/{arch}/korvane.exe"
            if tool in names:
                checks.expect(f"{arch}/korvane.exe is a {arch} image", pe_machine(archive.read(tool)) == machine)
            name = f"{top}/{arch}/korvane.dll"
            if name not in names:
                continue
            image = archive.read(name)
            checks.expect(f"{arch}/korvane.dll is a {arch} image", pe_machine(image) == machine,
                          f"machine {pe_machine(image)}")
            four = f"{version}.0"
            checks.expect(f"{arch}/korvane.dll fixed version {four}", fixed_file_version(image) == (four, four),
                          str(fixed_file_version(image)))
            for key in ("FileVersion", "ProductVersion"):
                value = version_string(image, key)
                checks.expect(f"{arch}/korvane.dll {key} {version}", value == version, repr(value))


def check_wheel(checks, version, path, licence):
    path = Path(path)
    checks.expect(f"{path.name} is named korvane-{version}-py3-none-any.whl",
                  path.name == f"korvane-{version}-py3-none-any.whl")
    info = f"korvane-{version}.dist-info"
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        metadata = wheel.read(f"{info}/METADATA").decode() if f"{info}/METADATA" in names else ""
        for field in (f"Version: {version}", "License: MIT"):
            checks.expect(f"wheel metadata says {field}", f"\n{field}\n" in metadata, metadata[:200])
        carried = wheel.read(f"{info}/LICENSE") if f"{info}/LICENSE" in names else b""
        checks.expect(f"wheel holds {info}/LICENSE, the licence", carried == licence)


def check_tool(checks, version, tool):
    run = subprocess.run([tool, "--version"], capture_output=True, text=True, check=False)
    name = Path(tool).name
    checks.expect(f"{name} --version says {version}", run.returncode == 0 and run.stdout == f"{name} {version}\n",
                  repr(run.stdout))


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--deb")
    parser.add_argument("--zip")
    parser.add_argument("--wheel")
    parser.add_argument("--tool", action="append", default=[])
    options = parser.parse_args(argv)
    version = project_version(options.source)
    licence = (Path(options.source) / "LICENSE").read_bytes()
    checks = Checks()
    if options.deb:
        check_deb(checks, version, options.deb)
    if options.zip:
        check_zip(checks, version, options.zip, licence)
    if options.wheel:
        check_wheel(checks, version, options.wheel, licence)
    for tool in options.tool:
        check_tool(checks, version, tool)
    print(f"release: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
