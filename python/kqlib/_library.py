"""The shared library itself: where it is found, and its nine functions
bound with their exact C signatures and calling convention."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import Callable, NamedTuple, Optional, Union

PathLike = Union[str, "os.PathLike[str]"]

ENVIRONMENT_VARIABLE = "KQLIB_LIBRARY"


class KQEvent(ctypes.Structure):
    """The 8-byte record ``Get_Event`` fills: code at offset 0, value at 4."""

    _fields_ = [("Code", ctypes.c_uint32), ("Data", ctypes.c_uint32)]


# Each function's result and argument types, as kqlib.h declares them.
SIGNATURES: dict[str, tuple[type, tuple[type, ...]]] = {
    "Get_Event": (ctypes.c_uint16, (ctypes.POINTER(KQEvent),)),
    "Get_TStamp": (ctypes.c_uint32, (ctypes.c_uint32,)),
    "Get_TXDat": (ctypes.c_uint32, (ctypes.c_uint32,)),
    "InitBoxes": (ctypes.c_uint16, ()),
    "KQLongAdd": (ctypes.c_int32, (ctypes.c_int32, ctypes.c_int32)),
    "KQLongSub": (ctypes.c_int32, (ctypes.c_int32, ctypes.c_int32)),
    "OpenBox": (ctypes.c_uint32, (ctypes.c_uint32, ctypes.c_uint32)),
    "RX_data": (ctypes.c_uint16, (ctypes.c_uint32, ctypes.c_uint32)),
    "Timeout_Check": (ctypes.c_uint32, ()),
}


class Binding(NamedTuple):
    """How the library is loaded and named on one platform."""

    loader: str
    """Name of the ctypes class that loads it with the right calling convention."""
    file_name: str
    """The library's file name, as looked for beside this package."""
    symbols: dict[str, str]
    """Exported symbol of each of the nine functions."""


def binding_for(platform: str) -> Binding:
    """The loader, file name and exported symbols for a ``sys.platform`` value.

    Windows DLLs export stdcall-decorated names (``_Get_Event@4``) on 32 and
    64 bits alike, and ``WinDLL`` calls with stdcall where it exists (32 bits).
    Elsewhere the names are plain and the convention is the C one.
    """
    if platform == "win32":
        # Every argument is 32 bits wide, or a pointer (32 bits where the
        # decoration comes from), so each adds 4 bytes.
        return Binding("WinDLL", "kqlib.dll",
                       {name: f"_{name}@{4 * len(argtypes)}" for name, (_, argtypes) in SIGNATURES.items()})
    file_name = "libkqlib.dylib" if platform == "darwin" else "libkqlib.so"
    return Binding("CDLL", file_name, {name: name for name in SIGNATURES})


class Library:
    """One loaded kqlib and its nine functions, callable as the C host calls them.

    The functions keep the library's own behaviour: only the low 16 bits of a
    box argument count, a box number above 4 is ignored and the call returns 0,
    ``Get_Event`` takes a ``KQEvent`` (or ``None``) and returns 0 or 0x8004.
    """

    Get_Event: Callable[[Optional[KQEvent]], int]
    Get_TStamp: Callable[[int], int]
    Get_TXDat: Callable[[int], int]
    InitBoxes: Callable[[], int]
    KQLongAdd: Callable[[int, int], int]
    KQLongSub: Callable[[int, int], int]
    OpenBox: Callable[[int, int], int]
    RX_data: Callable[[int, int], int]
    Timeout_Check: Callable[[], int]

    def __init__(self, path: str, platform: str = sys.platform) -> None:
        """Loads the library file ``path``; raises ``OSError`` when it cannot."""
        binding = binding_for(platform)
        self.path = path
        self._dll = getattr(ctypes, binding.loader)(path)
        for name, (restype, argtypes) in SIGNATURES.items():
            function = getattr(self._dll, binding.symbols[name])
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def __repr__(self) -> str:
        return f"<kqlib.Library {self.path!r}>"


class LibraryNotFoundError(OSError):
    """No kqlib could be loaded. The message lists every place that was tried."""


def _try_load(path: str, where: str, tried: list[str]) -> Optional[Library]:
    try:
        return Library(path)
    except (OSError, AttributeError) as error:  # AttributeError: a symbol is missing
        tried.append(f"{where}: {path}: {error}")
        return None


def _not_found(tried: list[str]) -> LibraryNotFoundError:
    return LibraryNotFoundError(
        "cannot load kqlib; looked in:\n  " + "\n  ".join(tried) +
        f"\nPass the library's path to kqlib.load() or set {ENVIRONMENT_VARIABLE}.")


def find_and_load(path: Optional[PathLike] = None) -> Library:
    """Loads kqlib from the first place that names one.

    In order: ``path``; the environment variable ``KQLIB_LIBRARY``; the
    library file beside this package; the system's search
    (``ctypes.util.find_library("kqlib")``). A path given as an argument or
    in the environment is what the caller asked for: if it cannot be loaded
    that is the error, rather than quietly loading some other copy.
    Raises ``LibraryNotFoundError`` listing every place it looked and why
    each failed.
    """
    tried: list[str] = []
    if path is not None:
        library = _try_load(os.fspath(path), "the path given to kqlib.load()", tried)
        if library is None:
            raise _not_found(tried)
        return library

    from_environment = os.environ.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        library = _try_load(from_environment, ENVIRONMENT_VARIABLE, tried)
        if library is None:
            raise _not_found(tried)
        return library
    tried.append(f"{ENVIRONMENT_VARIABLE}: not set")

    beside = Path(__file__).resolve().parent / binding_for(sys.platform).file_name
    if beside.exists():
        library = _try_load(str(beside), "beside the package", tried)
        if library is not None:
            return library
    else:
        tried.append(f"beside the package: {beside}: no such file")

    found = ctypes.util.find_library("kqlib")
    if found:
        library = _try_load(found, "the system's library search", tried)
        if library is not None:
            return library
    else:
        tried.append('the system\'s library search: ctypes.util.find_library("kqlib") found nothing')
    raise _not_found(tried)
