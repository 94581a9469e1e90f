"""The shipped library loaded through ctypes, with its 17 exports declared.

When the environment variable ``KAVRO_LIBRARY`` is set (not empty), the
library at that path is the only one loaded: if it does not load, importing
raises ``ImportError`` naming the path and the system's reason, and no other
copy is tried. Otherwise the library is looked for in this package's own
folder, then on the system's search path (``LD_LIBRARY_PATH``, the linker
cache, ``PATH`` on Windows). A candidate that loads but lacks one of the
exports is passed over. When none loads, importing raises ``ImportError``
naming every place tried and why it failed.

``path`` is what was loaded; every export is an attribute of this module
(``kavro.lib.Kavro_QueryState``) with its argument and result types set. On
32-bit Windows the DLL is loaded with ``WinDLL`` (stdcall), elsewhere with
``CDLL``. ctypes releases the GIL for the duration of every call.
"""

from __future__ import annotations

import ctypes
import os
import struct
import sys
from ctypes import POINTER, c_char_p, c_int, c_ubyte, c_uint32, c_void_p
from typing import Any, Callable, Dict, List, Sequence, Tuple

__all__ = ["EXPORTS", "HANDLE", "path", "library"]

#: The port handle: an opaque pointer, None (NULL) when opening failed.
HANDLE = c_void_p

_BYTES = POINTER(c_ubyte)

#: Every export: (result type, argument types), in the header's order.
EXPORTS: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "Kavro_CommOpen": (HANDLE, (c_char_p,)),
    "Kavro_CommOpenWithBaud": (HANDLE, (c_char_p, c_uint32)),
    "Kavro_CommClose": (c_int, (HANDLE,)),
    "Kavro_GetSysVerion": (c_int, (c_void_p, c_char_p)),
    "Kavro_CaptureCardOut": (c_int, (HANDLE, c_ubyte, c_char_p)),
    "Kavro_CaptureCardBack": (c_int, (HANDLE, c_ubyte, c_char_p)),
    "Kavro_EjectCardOut": (c_int, (HANDLE, c_ubyte, c_char_p)),
    "Kavro_EjectCardFront": (c_int, (HANDLE, c_ubyte, c_char_p)),
    "Kavro_EnableWork": (c_int, (HANDLE, c_ubyte, c_ubyte, c_char_p)),
    "Kavro_SetAutoEjectTime": (c_int, (HANDLE, c_ubyte, c_ubyte, c_char_p)),
    "Kavro_SetCardTerminationPos": (c_int, (HANDLE, c_ubyte, c_ubyte, c_char_p)),
    "Kavro_SetBaud": (c_int, (HANDLE, c_ubyte, c_uint32, c_char_p)),
    "Kavro_QueryState": (c_int, (HANDLE, c_ubyte, _BYTES, c_char_p)),
    "Kavro_Reset": (c_int, (HANDLE, c_ubyte, _BYTES, c_char_p)),
    "Kavro_GetMacAddr": (c_int, (HANDLE, _BYTES, c_char_p)),
    "Kavro_SetMacAddr": (c_int, (HANDLE, c_ubyte, c_ubyte, c_char_p)),
    "Kavro_MacInit": (c_int, (HANDLE, c_ubyte, c_ubyte, c_ubyte, c_char_p)),
}

_WINDOWS = sys.platform == "win32"
_STDCALL = _WINDOWS and struct.calcsize("P") == 4

if _WINDOWS:
    _NAMES: Tuple[str, ...] = ("Kavro_DLL.dll",)
elif sys.platform == "darwin":
    _NAMES = ("libKavro_DLL.dylib",)
else:
    # The run-time name first (what an installed library always has), then
    # the development link.
    _NAMES = ("libKavro_DLL.so.3", "libKavro_DLL.so")


def _loader() -> Callable[..., ctypes.CDLL]:
    if _STDCALL:
        return ctypes.WinDLL  # type: ignore[attr-defined,no-any-return]
    return ctypes.CDLL


def _declare(dll: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in EXPORTS.items():
        fn = getattr(dll, name)  # AttributeError when missing
        fn.restype = restype
        fn.argtypes = list(argtypes)


def _candidates() -> List[Tuple[str, str]]:
    """(where, what to load) in search order."""
    env = os.environ.get("KAVRO_LIBRARY")
    if env:
        # The user's choice, alone: a copy found elsewhere would hide the mistake.
        return [("KAVRO_LIBRARY", env)]
    out: List[Tuple[str, str]] = []
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _NAMES:
        out.append(("package folder", os.path.join(here, name)))
    for name in _NAMES:
        out.append(("system search path", name))
    return out


def _load() -> Tuple[ctypes.CDLL, str]:
    tried: List[str] = []
    load = _loader()
    for where, what in _candidates():
        if where == "package folder" and not os.path.exists(what):
            tried.append(f"  {where}: {what}: no such file")
            continue
        try:
            # use_errno / use_last_error: the open's failure reason survives
            # the call for PortError.
            dll = load(what, use_errno=True, use_last_error=_WINDOWS)
        except OSError as e:
            tried.append(f"  {where}: {what}: {e}")
            continue
        try:
            _declare(dll)
        except AttributeError as e:
            tried.append(f"  {where}: {what}: not the Kavro library ({e})")
            continue
        return dll, what
    if os.environ.get("KAVRO_LIBRARY"):
        raise ImportError(
            "kavro: cannot load the Kavro_DLL library named by KAVRO_LIBRARY:\n"
            + "\n".join(tried)
            + "\nSet KAVRO_LIBRARY to the library's path (for a build tree: "
            "build/default/src/libKavro_DLL.so), or unset it to use the package's "
            "folder and the system's search path.",
            name="kavro.lib",
        )
    raise ImportError(
        "kavro: cannot load the Kavro_DLL library; tried, in order:\n"
        + "\n".join(tried)
        + "\nSet KAVRO_LIBRARY to the library's path (for a build tree: "
        "build/default/src/libKavro_DLL.so) or install it with cmake --install.",
        name="kavro.lib",
    )


library, path = _load()

# Each export as an attribute of this module: kavro.lib.Kavro_QueryState(...).
globals().update({name: getattr(library, name) for name in EXPORTS})


def get_errno() -> int:
    """The system's error code saved by the last export called on this thread."""
    if _WINDOWS:
        return ctypes.get_last_error()  # type: ignore[attr-defined,no-any-return]
    return ctypes.get_errno()


def clear_errno() -> None:
    if _WINDOWS:
        ctypes.set_last_error(0)  # type: ignore[attr-defined]
    else:
        ctypes.set_errno(0)


# The exports are set above through globals(); this tells type checkers that
# attributes of the module exist without a declaration for each.
def __getattr__(name: str) -> Any:
    raise AttributeError(f"module 'kavro.lib' has no attribute {name!r}")
