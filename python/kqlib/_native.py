"""libkqsession, the package's native part: kqmon's session code, a bulk
decoder and live decoders behind a small C interface (tools/kqsession/kqsession.h). It holds
its own copy of kqlib's boxes, so it never disturbs those of the library
``kqlib.load()`` returns."""

from __future__ import annotations

import array
import ctypes
import ctypes.util
import numbers
import os
import sys
import threading
import weakref
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Optional

SESSION_ENVIRONMENT_VARIABLE = "KQSESSION_LIBRARY"

try:  # numpy is optional: columns are array.array without it
    import numpy
except ImportError:  # pragma: no cover - depends on the interpreter
    numpy = None


class NativePartNotFoundError(OSError):
    """libkqsession could not be loaded. The message lists where it looked and how to get it."""


def _file_name(platform: str = sys.platform) -> str:
    if platform == "win32":
        return "kqsession.dll"
    return "libkqsession.dylib" if platform == "darwin" else "libkqsession.so"


_SIGNATURES: dict[str, tuple[Any, tuple[Any, ...]]] = {
    "kqs_open": (ctypes.c_void_p, (ctypes.c_char_p, ctypes.POINTER(ctypes.c_double))),
    "kqs_close": (None, (ctypes.c_void_p,)),
    "kqs_error": (ctypes.c_char_p, (ctypes.c_void_p,)),
    "kqs_rows": (ctypes.c_size_t, (ctypes.c_void_p, ctypes.c_char_p)),
    "kqs_column": (ctypes.c_int, (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                  ctypes.c_void_p)),
    "kqs_text": (ctypes.c_char_p, (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)),
    "kqs_release": (None, (ctypes.c_void_p, ctypes.c_char_p)),
    "kqs_take": (ctypes.c_void_p, (ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t))),
    "kqs_free": (None, (ctypes.c_void_p, ctypes.c_size_t)),
    "kqs_reader_open": (ctypes.c_void_p, (ctypes.c_char_p, ctypes.POINTER(ctypes.c_double))),
    "kqs_reader_error": (ctypes.c_char_p, (ctypes.c_void_p,)),
    "kqs_reader_start_us": (ctypes.c_int64, (ctypes.c_void_p,)),
    "kqs_read": (ctypes.c_void_p, (ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64)),
    "kqs_reader_done": (ctypes.c_int, (ctypes.c_void_p,)),
    "kqs_reader_events_only": (None, (ctypes.c_void_p,)),
    "kqs_reader_close": (None, (ctypes.c_void_p,)),
    "kqs_write_bids": (ctypes.c_int, (ctypes.c_char_p, ctypes.POINTER(ctypes.c_double), ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t)),
    "kqs_write_bids_as": (ctypes.c_int, (ctypes.c_char_p, ctypes.POINTER(ctypes.c_double), ctypes.c_void_p,
                                         ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_char_p, ctypes.c_size_t)),
    "kqs_decode": (ctypes.c_size_t, (ctypes.c_uint, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t)
                   + (ctypes.c_void_p,) * 6),
    "kqs_decoder_open": (ctypes.c_void_p, (ctypes.c_uint,)),
    "kqs_decoder_record": (ctypes.c_int, (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint,
                                          ctypes.c_char_p, ctypes.c_size_t)),
    "kqs_decoder_feed": (ctypes.c_size_t, (ctypes.c_void_p, ctypes.c_int64, ctypes.c_char_p, ctypes.c_size_t,
                                           ctypes.c_size_t) + (ctypes.c_void_p,) * 6),
    "kqs_decoder_lost": (None, (ctypes.c_void_p, ctypes.c_int64, ctypes.c_char_p)),
    "kqs_decoder_back": (None, (ctypes.c_void_p, ctypes.c_int64)),
    "kqs_decoder_close": (ctypes.c_int, (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)),
}

# The boxes inside libkqsession are once per process, like kqlib's: every
# call that drives them holds this lock.
lock = threading.Lock()
_native: Optional[ctypes.CDLL] = None


def _bind(path: str) -> ctypes.CDLL:
    library = ctypes.CDLL(path)
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


def _candidates() -> list[tuple[str, str]]:
    """Where libkqsession may be, in order, as (where, path)."""
    name = _file_name()
    places = []
    given = os.environ.get(SESSION_ENVIRONMENT_VARIABLE)
    if given:
        places.append((SESSION_ENVIRONMENT_VARIABLE, given))
    places.append(("beside the package", str(Path(__file__).resolve().parent / name)))
    # Built and installed beside libkqlib: in a build folder, or an install's lib/.
    kqlib_path = os.environ.get("KQLIB_LIBRARY")
    if kqlib_path:
        places.append(("beside KQLIB_LIBRARY", str(Path(kqlib_path).resolve().parent / name)))
    places.append(("the system's library search", ctypes.util.find_library("kqsession") or ""))
    return places


def native() -> ctypes.CDLL:
    """Loads libkqsession once: from ``KQSESSION_LIBRARY``, beside the package,
    beside the file ``KQLIB_LIBRARY`` names, or the system's search."""
    global _native
    if _native is not None:
        return _native
    tried = []
    for where, path in _candidates():
        if not path:
            tried.append(f'{where}: ctypes.util.find_library("kqsession") found nothing')
        elif os.sep in path and not os.path.exists(path):
            tried.append(f"{where}: {path}: no such file")
        else:
            try:
                _native = _bind(path)
                return _native
            except (OSError, AttributeError) as error:  # AttributeError: not this library
                tried.append(f"{where}: {path}: {error}")
        if where == SESSION_ENVIRONMENT_VARIABLE:
            break  # the file asked for is the one to use, or the error
    given = os.environ.get(SESSION_ENVIRONMENT_VARIABLE)
    if not given:
        tried.insert(0, f"{SESSION_ENVIRONMENT_VARIABLE}: not set")
    raise NativePartNotFoundError(
        f"cannot load {_file_name()}, the native part that reads sessions, decodes in bulk and serves LiveBox; looked in:\n  " +
        "\n  ".join(tried) +
        f"\nIt is built with kqlib (./run.sh builds build/release/{_file_name()}; cmake --build BUILD --target "
        f"kqsession) and installed beside libkqlib. Set {SESSION_ENVIRONMENT_VARIABLE} to its path, or copy it "
        "beside the installed package. The raw functions (kqlib.load(), feed, events) do not need it.")


_TYPECODES = {"B": (ctypes.c_uint8, "uint8"), "I": (ctypes.c_uint32, "uint32"),
              "q": (ctypes.c_int64, "int64"), "Q": (ctypes.c_uint64, "uint64"), "d": (ctypes.c_double, "float64")}


def new_column(typecode: str, rows: int):
    """An array of ``rows`` zeros: numpy's where it is installed, else array.array's."""
    ctype, dtype = _TYPECODES[typecode]
    if numpy is not None:
        return numpy.zeros(rows, dtype=dtype)
    # array.array's own codes are sized by the platform's C types; pick the one that matches.
    for code in {"B": "B", "I": "IL", "q": "qlL", "Q": "QL", "d": "d"}[typecode]:
        if array.array(code).itemsize == ctypes.sizeof(ctype):
            return array.array(code, bytes(rows * ctypes.sizeof(ctype)))
    raise RuntimeError(f"no array.array type of {ctypes.sizeof(ctype)} bytes")


def adopt(library: ctypes.CDLL, values: int, rows: int, size: int, typecode: str):
    """A column whose memory libkqsession filled and handed over (kqs_take):
    with numpy, an array over that memory, freed with it, so nothing is
    copied; without, an array.array copy of it, and the memory freed now."""
    ctype, dtype = _TYPECODES[typecode]
    buffer = (ctype * rows).from_address(values)
    if numpy is not None:
        weakref.finalize(buffer, library.kqs_free, values, size)
        return numpy.frombuffer(buffer, dtype=dtype)
    try:
        column = new_column(typecode, rows)
        ctypes.memmove(address(column), values, rows * ctypes.sizeof(ctype))
        return column
    finally:
        library.kqs_free(values, size)


def address(column) -> int:
    """Where a column's first value is, for the C side to fill."""
    if numpy is not None and isinstance(column, numpy.ndarray):
        return column.ctypes.data
    return column.buffer_info()[0]


def clocks_argument(box_clocks: Optional[dict[int, float]]):
    """kqmon's --box-clock as the C side takes it: five rates, 0 where none."""
    rates = (ctypes.c_double * 5)()
    if box_clocks is not None and not isinstance(box_clocks, Mapping):
        raise TypeError(f"box_clocks is a dict of box number to ticks per second, not {type(box_clocks).__name__}")
    for box, rate in (box_clocks or {}).items():
        if isinstance(box, bool) or not isinstance(box, numbers.Integral):
            raise TypeError(f"box number {box!r} is not an integer")
        if not 0 <= box <= 4:
            raise ValueError(f"box number {box!r} is outside 0 to 4")
        if isinstance(rate, bool) or not isinstance(rate, numbers.Real):
            raise TypeError(f"box {box}: a clock rate is a number of ticks per second, not {rate!r}")
        # kqmon's --box-clock range: a rate outside it is a slip of the pen.
        if not 1 <= float(rate) <= 1e9:
            raise ValueError(f"box {box}: a clock rate is from 1 to 1000000000 ticks per second, not {rate!r}")
        rates[int(box)] = float(rate)
    return rates


def path_argument(path, what: str) -> bytes:
    """A file or folder name as the C side takes it; a name holding a NUL
    character would be cut short there, so it is refused, as open() does."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} is a path (str, bytes or os.PathLike), not {type(path).__name__}")
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"{what} {os.fsdecode(encoded)!r} holds a NUL character")
    return encoded
