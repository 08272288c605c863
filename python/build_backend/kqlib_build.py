"""The package's build backend (PEP 517): it writes the wheel itself, from
the standard library alone, so that ``pip install ./python`` needs nothing
to be downloaded and no build tools installed, with any Python 3.9 or later
(a pyenv or conda interpreter, a bare virtual environment).

The wheel carries the native parts when a build of them is at hand: those
of ``build/release`` beside this folder (what ``./run.sh`` builds), or of
the build folder given as ``--config-settings kqlib-build=DIR``. The package
then finds them beside itself, with nothing set; such a wheel is for this
platform only. Without a build the wheel is pure Python, and the package
looks for the libraries where the system keeps them."""

import base64
import hashlib
import os
import re
import sys
import sysconfig
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
PACKAGE = SOURCE / "kqlib"
NAME = "kqlib"
SUMMARY = "Python access to kqlib, the library that turns bytes from serial boxes into events and time stamps"
BUILD_SETTING = "kqlib-build"


def _version():
    text = (PACKAGE / "__init__.py").read_text(encoding="utf-8")
    return re.search(r'^__version__ = "([^"]+)"$', text, re.M).group(1)


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            "Requires-Python: >=3.9\nProvides-Extra: numpy\nRequires-Dist: numpy; extra == \"numpy\"\n"
            "Provides-Extra: pandas\nRequires-Dist: pandas; extra == \"pandas\"\n")


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _native_names():
    """The two libraries' file names, as the package looks for them beside itself."""
    if sys.platform == "win32":
        return ["kqlib.dll"]  # the DLL build has no session library yet
    suffix = ".dylib" if sys.platform == "darwin" else ".so"
    return [f"libkqlib{suffix}", f"libkqsession{suffix}"]


def _native_parts(config_settings):
    """[(name, path)] of the native parts to carry: all of them from one
    build, or none. A build folder asked for that lacks one is an error."""
    given = (config_settings or {}).get(BUILD_SETTING)
    folder = Path(given) if given else SOURCE.parent / "build" / "release"
    # The real files: libkqlib.so is a link to the versioned library.
    parts = [(name, (folder / name).resolve()) for name in _native_names()]
    missing = [str(folder / name) for name, path in parts if not path.is_file()]
    if not missing:
        return parts
    if given:
        raise FileNotFoundError(f"{BUILD_SETTING}={given}: no {', '.join(missing)}; build it first "
                                "(cmake --build BUILD --target kqlib kqsession)")
    return []


def _tag(config_settings):
    if not _native_parts(config_settings):
        return "py3-none-any"
    return "py3-none-" + re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def _wheel_text(config_settings):
    pure = "true" if _tag(config_settings) == "py3-none-any" else "false"
    return f"Wheel-Version: 1.0\nGenerator: kqlib_build\nRoot-Is-Purelib: {pure}\nTag: {_tag(config_settings)}\n"


def _files(config_settings):
    """The package's files, as (name in the wheel, bytes)."""
    for path in sorted(PACKAGE.iterdir()):
        if path.suffix == ".py" or path.name == "py.typed":
            yield f"{NAME}/{path.name}", path.read_bytes()
    for name, path in _native_parts(config_settings):
        yield f"{NAME}/{name}", path.read_bytes()
    yield f"{_dist_info()}/METADATA", _metadata().encode()
    yield f"{_dist_info()}/WHEEL", _wheel_text(config_settings).encode()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata(), encoding="utf-8")
    (folder / "WHEEL").write_text(_wheel_text(config_settings), encoding="utf-8")
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"{NAME}-{_version()}-{_tag(config_settings)}.whl"
    record = ""
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in _files(config_settings):
            wheel.writestr(member, data)
            record += _record_line(member, data)
        record_name = f"{_dist_info()}/RECORD"
        wheel.writestr(record_name, record + f"{record_name},,\n")
    return name
