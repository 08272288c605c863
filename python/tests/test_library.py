"""Finding and binding the library: names per platform, the search order,
the not-found error, and the raw functions' exact C types."""

import _ctypes
import ctypes.util
import re
import shutil

import pytest

from conftest import REPO, fresh_kqlib_module


def def_file_names():
    """The Windows export names, from the DLL's module-definition file."""
    text = (REPO / "interface/kqlib.def").read_text()
    return set(re.findall(r"^\s*\S+\s+@\d+\s+==\s+(\S+)\s*$", text, re.MULTILINE))


def map_file_names():
    """The shared library's exported names, from its version script."""
    text = (REPO / "interface/kqlib.map").read_text()
    return set(re.findall(r"^\s*(\w+);", text.split("local:")[0], re.MULTILINE))


@pytest.mark.parametrize("platform, loader, file_name, exported", [
    ("win32", "WinDLL", "kqlib.dll", def_file_names),
    ("linux", "CDLL", "libkqlib.so", map_file_names),
    ("darwin", "CDLL", "libkqlib.dylib", map_file_names),
])
def test_binding_names_the_exports_each_platform_builds(kq, platform, loader, file_name, exported):
    binding = kq.binding_for(platform)
    assert (binding.loader, binding.file_name) == (loader, file_name)
    assert set(binding.symbols.values()) == exported()
    assert len(binding.symbols) == 9


def test_windows_names_are_stdcall_decorated(kq):
    symbols = kq.binding_for("win32").symbols
    assert [symbols[n] for n in ("Get_Event", "InitBoxes", "RX_data")] == ["_Get_Event@4", "_InitBoxes@0", "_RX_data@8"]


def test_raw_functions_have_the_exact_c_types(kq):
    raw = kq.load()
    record = kq.KQEvent(7, 7)
    assert raw.Get_Event(record) == 0x8004, "uint16 result, not sign-extended"
    assert (record.Code, record.Data) == (0, 0)
    assert raw.Get_Event(None) == 0x8004
    assert raw.InitBoxes() == 0x100
    assert raw.Get_TXDat(0x12345678) == 0
    assert raw.Timeout_Check() == 0
    assert raw.KQLongAdd(2**31 - 1, 1) == -2**31
    assert raw.KQLongSub(-2**31, 1) == 2**31 - 1
    assert raw.KQLongAdd(-5, 5) == 0
    assert raw.OpenBox(0, 0xFFFFFFFF) == 0
    assert [raw.RX_data(0, b) for b in b"\xff\xff\xff\xff\xff"] == [0] * 5
    assert raw.Get_TStamp(0) == 0xFFFFFFFF, "uint32 result"
    assert [raw.RX_data(0, b) for b in b"\xef\xff\xff\xff\xff"] == [0, 0, 0, 0, 2]
    assert raw.Get_Event(record) == 0
    assert (record.Code, record.Data) == (0x400, 0xFFFFFFFF)
    assert raw.Get_Event(record) == 0
    assert (record.Code, record.Data) == (0x303, 0xFFFFFFFF)


def test_load_returns_the_one_library_and_refuses_another(kq, library_copy, tmp_path):
    first = kq.load()
    assert kq.load() is first
    assert kq.load(library_copy) is first
    other = tmp_path / "other.so"
    shutil.copyfile(library_copy, other)
    with pytest.raises(RuntimeError, match="already loaded"):
        kq.load(other)


@pytest.fixture
def nothing_installed(monkeypatch):
    """No KQLIB_LIBRARY and nothing the system's search finds."""
    monkeypatch.delenv("KQLIB_LIBRARY", raising=False)
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)


@pytest.fixture
def package_with_library_beside(tmp_path, library_copy, monkeypatch):
    """A copy of the package with the library file beside it, as an install may lay it out."""
    site = tmp_path / "site"
    shutil.copytree(REPO / "python/kqlib", site / "kqlib")
    beside = site / "kqlib" / "libkqlib.so"
    shutil.copyfile(library_copy, beside)
    monkeypatch.syspath_prepend(str(site))
    return beside


def test_library_beside_the_package_is_found(nothing_installed, package_with_library_beside, monkeypatch):
    kq = fresh_kqlib_module(monkeypatch)
    assert kq.load().path == str(package_with_library_beside)


def test_system_search_is_the_last_resort(nothing_installed, library_copy, monkeypatch):
    asked = []
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: asked.append(name) or str(library_copy))
    kq = fresh_kqlib_module(monkeypatch)
    assert kq.load().path == str(library_copy)
    assert asked == ["kqlib"]


@pytest.mark.parametrize("given", ["argument", "environment"])
def test_path_asked_for_wins_over_the_package_copy(nothing_installed, package_with_library_beside, library_copy,
                                                   monkeypatch, given):
    if given == "environment":
        monkeypatch.setenv("KQLIB_LIBRARY", str(library_copy))
    kq = fresh_kqlib_module(monkeypatch)
    assert kq.load(library_copy if given == "argument" else None).path == str(library_copy)


def test_argument_wins_over_the_environment(library_copy, tmp_path, monkeypatch):
    monkeypatch.setenv("KQLIB_LIBRARY", str(tmp_path / "missing.so"))
    kq = fresh_kqlib_module(monkeypatch)
    assert kq.load(library_copy).path == str(library_copy)


def test_not_found_lists_every_place_looked(nothing_installed, monkeypatch):
    kq = fresh_kqlib_module(monkeypatch)
    with pytest.raises(kq.LibraryNotFoundError) as caught:
        kq.open_box(0)
    message = str(caught.value)
    assert "KQLIB_LIBRARY: not set" in message
    assert f"beside the package: {REPO / 'python/kqlib/libkqlib.so'}: no such file" in message
    assert 'find_library("kqlib") found nothing' in message
    with pytest.raises(kq.LibraryNotFoundError):
        kq.load()  # nothing was half loaded


@pytest.mark.parametrize("contents, reason", [(None, "No such file"), (b"not a library\n" * 100, "invalid ELF header")],
                         ids=["missing", "not-a-library"])
@pytest.mark.parametrize("given", ["argument", "environment"])
def test_a_path_asked_for_that_fails_is_the_error(nothing_installed, package_with_library_beside, tmp_path,
                                                  monkeypatch, contents, reason, given):
    bad = tmp_path / "libkqlib-bad.so"
    if contents is not None:
        bad.write_bytes(contents)
    if given == "environment":
        monkeypatch.setenv("KQLIB_LIBRARY", str(bad))
    kq = fresh_kqlib_module(monkeypatch)
    with pytest.raises(kq.LibraryNotFoundError) as caught:
        kq.load(bad if given == "argument" else None)
    message = str(caught.value)
    where = "the path given to kqlib.load()" if given == "argument" else "KQLIB_LIBRARY"
    assert f"{where}: {bad}: " in message and reason in message
    assert "beside the package" not in message, "must not fall back to another copy"


def test_a_library_without_the_functions_is_not_taken(nothing_installed, tmp_path, monkeypatch):
    # Some other shared library under the expected name: it loads, but lacks the exports.
    impostor = tmp_path / "libkqlib.so"
    shutil.copyfile(_ctypes.__file__, impostor)
    kq = fresh_kqlib_module(monkeypatch)
    with pytest.raises(kq.LibraryNotFoundError, match="undefined symbol: Get_Event"):
        kq.load(impostor)
