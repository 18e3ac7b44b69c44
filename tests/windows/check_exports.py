#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the export and import tables of a built korvane.dll.

    check_exports.py OBJDUMP korvane.dll [--mutations]

Reads `OBJDUMP -p` of the DLL and fails unless it exports exactly the ten
functions under their names and ordinals (base 1), is named korvane.dll, and
imports from KERNEL32.dll and the C runtime (msvcrt.dll or api-ms-win-crt-*)
only. With --mutations it also proves that the check notices: every one of a
set of altered copies of the same dump (a name, an ordinal, the base, an extra
export or import changed) must be rejected.
"""
import re
import subprocess
import sys

EXPORTS = {
    "ClosePort": 1, "InitPort": 2, "DigOut": 3, "Dig16In": 4, "Dig4In": 5,
    "DigInExt": 6, "DigIn": 7, "DAOut": 8, "AD8In": 9, "ADIn": 10,
}
ORDINAL_BASE = 1


def allowed_import(dll):
    name = dll.lower()
    return name in ("kernel32.dll", "msvcrt.dll") or name.startswith("api-ms-win-crt-")


def problems(dump):
    """Everything wrong with the tables in an objdump -p text; empty when right."""
    found = []
    base = re.search(r"^Ordinal Base\s+(\d+)\s*$", dump, re.M)
    if not base:
        return ["no export table"]
    base = int(base.group(1))
    if base != ORDINAL_BASE:
        found.append(f"ordinal base {base}, want {ORDINAL_BASE}")

    dll_name = re.search(r"^Name\s+[0-9a-fA-F]+\s+(\S+)\s*$", dump, re.M)
    if not dll_name or dll_name.group(1) != "korvane.dll":
        found.append(f"export directory names {dll_name.group(1) if dll_name else 'nothing'}")

    address_table = re.findall(r"^\s*\[\s*(\d+)\]\s+\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)\s+Export RVA", dump, re.M)
    ordinals = sorted(int(ordinal) for _, ordinal, rva in address_table if int(rva, 16) != 0)
    if ordinals != sorted(EXPORTS.values()):
        found.append(f"address table has ordinals {ordinals}")

    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    names = {}
    if len(table) == 2:
        for index, name in re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0], re.M):
            names[name] = int(index) + base
    for name, ordinal in EXPORTS.items():
        if name not in names:
            found.append(f"{name} not exported by name")
        elif names[name] != ordinal:
            found.append(f"{name} has ordinal {names[name]}, want {ordinal}")
    for name in sorted(set(names) - set(EXPORTS)):
        found.append(f"{name} exported, but is not one of the ten")

    imports = re.findall(r"^\s*DLL Name:\s*(\S+)", dump, re.M)
    if not any(dll.lower() == "kernel32.dll" for dll in imports):
        found.append("no import of KERNEL32.dll")
    for dll in imports:
        if not allowed_import(dll):
            found.append(f"imports {dll}")
    return found


def mutations(dump):
    """Altered copies of a good dump, each with one fault the check must see."""
    yield "a renamed export", re.sub(r"(\]\s+)ADIn\s*$", r"\1AdIn", dump, count=1, flags=re.M)
    yield "a decorated export", re.sub(r"(\]\s+)ADIn\s*$", r"\1ADIn@12", dump, count=1, flags=re.M)
    yield "two ordinals swapped", re.sub(
        r"^(\s*\[\s*)8(\]\s+AD8In)\s*$", r"\g<1>9\2", re.sub(
            r"^(\s*\[\s*)9(\]\s+ADIn)\s*$", r"\g<1>8\2", dump, flags=re.M), flags=re.M)
    yield "ordinal base 0", re.sub(r"^(Ordinal Base\s+)1", r"\g<1>0", dump, flags=re.M)
    yield "an extra export", dump.replace("[Ordinal/Name Pointer] Table\n",
                                          "[Ordinal/Name Pointer] Table\n\t[  10] korvane_debug\n", 1)
    yield "an import of the thread library", dump + "\n\tDLL Name: libwinpthread-1.dll\n"
    yield "an import of the C++ runtime", dump + "\n\tDLL Name: libstdc++-6.dll\n"
    yield "the library misnamed", re.sub(r"^(Name\s+[0-9a-fA-F]+\s+)korvane\.dll", r"\1libkorvane.dll",
                                         dump, flags=re.M)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    objdump, dll = sys.argv[1], sys.argv[2]
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    passed = failed = 0

    def report(ok, text):
        nonlocal passed, failed
        print(("ok   " if ok else "FAIL ") + text)
        passed, failed = passed + ok, failed + (not ok)

    found = problems(dump)
    report(not found, f"{dll}: " + ("; ".join(found) if found else "ten exports, ordinals 1-10, imports "
                                    + ", ".join(re.findall(r"^\s*DLL Name:\s*(\S+)", dump, re.M))))
    if "--mutations" in sys.argv[3:]:
        for what, altered in mutations(dump):
            caught = problems(altered)
            report(bool(caught) and altered != dump, f"the check rejects {what}: {'; '.join(caught) or 'missed'}")
    print(f"exports: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
