"""Shared fixtures: the built library under test, and a fresh copy of it per test.

The library's boxes live in the loaded library, once per process, and a
loaded library cannot be reliably unloaded. So a test that needs the state
a host finds after loading gets its own copy of the file (a new file is a
new library to the dynamic loader) and a freshly imported kqlib module that
finds the copy through KQLIB_LIBRARY, as a user's program would.
"""

import importlib
import os
import shutil
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
# The test command passes the freshly built library; by hand, the default build.
BUILT_LIBRARY = Path(os.environ.get("KQLIB_LIBRARY") or REPO / "build/default/libkqlib.so")
# The native part the session tests use: as the test command gives it, or the default build's.
os.environ.setdefault("KQSESSION_LIBRARY", str(BUILT_LIBRARY.parent / "libkqsession.so"))


def frame(start: int, value: int) -> bytes:
    """One five-byte frame: start byte, then the value least significant byte first."""
    return bytes([start]) + value.to_bytes(4, "little")


def fresh_kqlib_module(monkeypatch):
    """Imports kqlib anew, so its module-level state starts empty; the
    modules imported before come back after the test."""
    for name in [n for n in sys.modules if n == "kqlib" or n.startswith("kqlib.")]:
        monkeypatch.delitem(sys.modules, name)
    return importlib.import_module("kqlib")


@pytest.fixture
def library_copy(tmp_path):
    assert BUILT_LIBRARY.exists(), f"build the library first: {BUILT_LIBRARY} is missing"
    copy = tmp_path / "lib" / "libkqlib.so"
    copy.parent.mkdir()
    shutil.copyfile(BUILT_LIBRARY, copy)
    return copy


@pytest.fixture
def kq(library_copy, monkeypatch):
    """The kqlib module over a library nobody has called yet."""
    monkeypatch.setenv("KQLIB_LIBRARY", str(library_copy))
    return fresh_kqlib_module(monkeypatch)
