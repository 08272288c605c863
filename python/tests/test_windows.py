"""The package's Windows path, as far as Linux takes it: ``WinDLL`` stands in
for a loader that answers exactly the names a kqlib.dll exports (the 32-bit
DLL's decorated ones; the 64-bit DLL's decorated and plain ones) and calls
the library built here under them. The package laid out as the Windows zips
carry it (``python/kqlib`` with ``kqlib.dll`` inside) is found with nothing
set. A Windows Python is not among Debian's packages: the DLLs themselves
are called under these names by the table hosts under Wine."""

import ctypes
import re
import shutil
import sys

import pytest

from conftest import REPO, frame, fresh_kqlib_module


def dll_exports(bits):
    """Exported name -> the function it is, for the DLL of that word size,
    from the module-definition file it is built from."""
    text = (REPO / "interface/kqlib.def").read_text()
    rows = re.findall(r"^\s*(\w+)@\d+\s+@\d+\s+==\s+(\S+)\s*$", text, re.MULTILINE)
    exports = {exported: function for function, exported in rows}
    if bits == 64:
        exports.update({function: function for function, _ in rows})
    return exports


def fake_windll(exports, opened):
    """A WinDLL whose library answers only ``exports``, each call going to
    the built library's function of that name."""

    class FakeWinDLL:
        def __init__(self, path):
            opened.append(path)
            self._library = ctypes.CDLL(path)

        def __getattr__(self, name):
            if name not in exports:
                raise AttributeError(f"function '{name}' not found")
            return self._library[exports[name]]

    return FakeWinDLL


@pytest.mark.parametrize("bits", [32, 64])
def test_windows_binding_calls_the_dll_under_its_exported_names(kq, library_copy, monkeypatch, bits):
    opened = []
    monkeypatch.setattr(ctypes, "WinDLL", fake_windll(dll_exports(bits), opened), raising=False)
    raw = kq.Library(str(library_copy), platform="win32")
    assert opened == [str(library_copy)]
    record = kq.KQEvent(7, 7)
    assert raw.InitBoxes() == 0x100
    assert raw.OpenBox(1, 0) == 0
    assert raw.Get_TStamp(1) == 1000
    assert [raw.RX_data(1, b) for b in frame(0xEB, 0xFFFFFFFF)] == [0, 0, 0, 0, 2]
    assert raw.Get_Event(record) == 0 and (record.Code, record.Data) == (0x404, 1000)
    assert raw.Get_Event(record) == 0 and (record.Code, record.Data) == (0x207, 0xFFFFFFFF)
    assert raw.Get_Event(record) == 0x8004 and (record.Code, record.Data) == (0, 0)
    assert raw.KQLongAdd(2**31 - 1, 1) == -2**31
    assert raw.KQLongSub(-2**31, 1) == 2**31 - 1
    assert raw.Get_TXDat(5) == 0 and raw.Timeout_Check() == 0


def test_the_zips_layout_finds_its_dll_with_nothing_set(tmp_path, library_copy, monkeypatch):
    """python/kqlib of a Windows zip: the package with its kqlib.dll inside."""
    package = tmp_path / "python" / "kqlib"
    shutil.copytree(REPO / "python/kqlib", package)
    shutil.copyfile(library_copy, package / "kqlib.dll")
    monkeypatch.syspath_prepend(str(package.parent))
    monkeypatch.delenv("KQLIB_LIBRARY", raising=False)
    monkeypatch.setattr(sys, "platform", "win32")
    opened = []
    monkeypatch.setattr(ctypes, "WinDLL", fake_windll(dll_exports(64), opened), raising=False)
    kq = fresh_kqlib_module(monkeypatch)
    assert kq.__file__ == str(package / "__init__.py")
    kq.open_box(0)
    assert kq.feed(0, frame(0xE8, 9)) == 1
    assert [e.code for e in kq.events()] == [0x400, 0x200]
    assert opened == [str(package / "kqlib.dll")]
