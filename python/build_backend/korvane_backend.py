# SPDX-License-Identifier: MIT
"""The korvane package's build backend: builds the wheel (and the sdist)
with nothing but the standard library, so that `pip install ./python`
needs no network and no build dependency at all.

The package is pure Python: the wheel holds korvane/*.py and py.typed,
the metadata named in pyproject.toml, the licence files it names (in the
.dist-info directory), and its RECORD. The version is the one
pyproject.toml gives.
"""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "korvane"
TAG = "py3-none-any"


def _project():
    """name, version, summary, requires-python, classifiers, licence and
    licence files from pyproject.toml."""
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]

    def field(key):
        match = re.search(rf'^{key}\s*=\s*"([^"]*)"', section, re.M)
        if not match:
            raise RuntimeError(f"pyproject.toml: [project] has no {key}")
        return match.group(1)

    classifiers = re.findall(r'^\s*"([^"]+ :: [^"]+)",?\s*$', section, re.M)
    files = re.search(r'^license-files\s*=\s*\[([^\]]*)\]', section, re.M)
    licence_files = re.findall(r'"([^"]+)"', files.group(1)) if files else []
    return (field("name"), field("version"), field("description"), field("requires-python"), classifiers,
            field("license"), licence_files)


def _files():
    """The package's files, relative to ROOT, in a stable order."""
    folder = ROOT / PACKAGE
    return sorted(p.relative_to(ROOT).as_posix() for p in folder.iterdir()
                  if p.is_file() and (p.suffix == ".py" or p.name == "py.typed"))


def _metadata():
    name, version, summary, requires, classifiers, licence, _ = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}", f"Summary: {summary}",
             f"License: {licence}", f"Requires-Python: {requires}"]
    lines += [f"Classifier: {c}" for c in classifiers]
    readme = ROOT / "README.md"
    body = ""
    if readme.exists():
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + readme.read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def _dist_info():
    name, version, *_ = _project()
    return f"{name}-{version}.dist-info", f"{name}-{version}"


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info, _ = _dist_info()
    target = Path(metadata_directory) / info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata(), encoding="utf-8")
    (target / "WHEEL").write_text(_wheel_file(), encoding="utf-8")
    return info


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: korvane_backend\nRoot-Is-Purelib: true\nTag: {TAG}\n"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    info, stem = _dist_info()
    wheel_name = f"{stem}-{TAG}.whl"
    entries = [(path, (ROOT / path).read_bytes()) for path in _files()]
    entries += [(f"{info}/{Path(path).name}", (ROOT / path).read_bytes()) for path in _project()[6]]
    entries.append((f"{info}/METADATA", _metadata().encode("utf-8")))
    entries.append((f"{info}/WHEEL", _wheel_file().encode("utf-8")))
    record = [_record_line(path, data) for path, data in entries] + [f"{info}/RECORD,,"]
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            info_entry = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
            info_entry.external_attr = 0o644 << 16
            wheel.writestr(info_entry, data, zipfile.ZIP_DEFLATED)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    _, stem = _dist_info()
    name = f"{stem}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for path in ["pyproject.toml", "build_backend/korvane_backend.py", *_files()]:
            sdist.add(ROOT / path, arcname=f"{stem}/{path}")
        # The licence files by their content: LICENSE is a link out of the package.
        generated = [(path, (ROOT / path).read_bytes()) for path in _project()[6]]
        generated.append(("PKG-INFO", _metadata().encode("utf-8")))
        for path, data in generated:
            member = tarfile.TarInfo(f"{stem}/{path}")
            member.size = len(data)
            member.mode = 0o644
            sdist.addfile(member, io.BytesIO(data))
    return name
