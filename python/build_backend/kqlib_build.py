"""The package's build backend (PEP 517): it writes the wheel itself, from
the standard library alone, so that ``pip install ./python`` needs nothing
to be downloaded and no build tools installed, with any Python 3.9 or later
(a pyenv or conda interpreter, a bare virtual environment)."""

import base64
import hashlib
import os
import re
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
PACKAGE = SOURCE / "kqlib"
NAME = "kqlib"
SUMMARY = "Python access to kqlib, the library that turns bytes from serial boxes into events and time stamps"


def _version():
    text = (PACKAGE / "__init__.py").read_text(encoding="utf-8")
    return re.search(r'^__version__ = "([^"]+)"$', text, re.M).group(1)


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            "Requires-Python: >=3.9\nProvides-Extra: numpy\nRequires-Dist: numpy; extra == \"numpy\"\n"
            "Provides-Extra: pandas\nRequires-Dist: pandas; extra == \"pandas\"\n")


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _wheel_text():
    return "Wheel-Version: 1.0\nGenerator: kqlib_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _files():
    """The package's files, as (name in the wheel, bytes)."""
    for path in sorted(PACKAGE.iterdir()):
        if path.suffix == ".py" or path.name == "py.typed":
            yield f"{NAME}/{path.name}", path.read_bytes()
    yield f"{_dist_info()}/METADATA", _metadata().encode()
    yield f"{_dist_info()}/WHEEL", _wheel_text().encode()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata(), encoding="utf-8")
    (folder / "WHEEL").write_text(_wheel_text(), encoding="utf-8")
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"{NAME}-{_version()}-py3-none-any.whl"
    record = ""
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in _files():
            wheel.writestr(member, data)
            record += _record_line(member, data)
        record_name = f"{_dist_info()}/RECORD"
        wheel.writestr(record_name, record + f"{record_name},,\n")
    return name
