"""An open port to a unit, with one method per unit command."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, Callable, List, Optional, Tuple, Type, Union

from . import lib
from .errors import InvalidArgument, PortError, Result, open_failure, raise_for

__all__ = ["Unit", "open", "version", "Byte", "RATES", "MAX_ADDRESS", "COMMANDS"]

#: A parameter byte: an int 0 to 255, or a one-character str or bytes.
Byte = Union[int, str, bytes, bytearray]

#: The line rates the unit and the open operation know.
RATES: Tuple[int, ...] = (1200, 2400, 4800, 9600, 19200, 38400)
#: Unit addresses are 0 to MAX_ADDRESS.
MAX_ADDRESS = 15
STATE_SIZE = 6
RESET_INFO_SIZE = 16
ADDRESS_SIZE = 1
VERSION_SIZE = 16
#: The trace buffer: enough for any command.
TRACE_SIZE = 205


@dataclass(frozen=True)
class Command:
    """One unit command as the binding calls it."""

    method: str  # the Unit method
    export: str  # the library function it calls
    param: str  # what follows the address: fixed, byte, rate, new-address, init-bytes
    takes_address: bool  # whether the Unit's address goes with the call
    data_size: int  # bytes the library hands back (0: none)
    fn: Callable[..., int] = field(compare=False, repr=False, default=None)  # type: ignore


def _command(method: str, export: str, param: str, takes_address: bool, data_size: int) -> Command:
    return Command(method, export, param, takes_address, data_size, getattr(lib, export))


_CAPTURE_OUT = _command("capture_out", "Kavro_CaptureCardOut", "fixed", True, 0)
_CAPTURE_BACK = _command("capture_back", "Kavro_CaptureCardBack", "fixed", True, 0)
_EJECT_OUT = _command("eject_out", "Kavro_EjectCardOut", "fixed", True, 0)
_EJECT_FRONT = _command("eject_front", "Kavro_EjectCardFront", "fixed", True, 0)
_ENABLE = _command("enable", "Kavro_EnableWork", "byte", True, 0)
_AUTO_EJECT = _command("set_auto_eject_time", "Kavro_SetAutoEjectTime", "byte", True, 0)
_TERMINATION = _command("set_termination_pos", "Kavro_SetCardTerminationPos", "byte", True, 0)
_SET_BAUD = _command("set_baud", "Kavro_SetBaud", "rate", True, 0)
_QUERY_STATE = _command("query_state", "Kavro_QueryState", "fixed", True, STATE_SIZE)
_RESET = _command("reset", "Kavro_Reset", "fixed", True, RESET_INFO_SIZE)
_GET_ADDRESS = _command("get_address", "Kavro_GetMacAddr", "fixed", False, ADDRESS_SIZE)
_SET_ADDRESS = _command("set_address", "Kavro_SetMacAddr", "new-address", True, 0)
_INIT = _command("init_address", "Kavro_MacInit", "init-bytes", True, 0)

#: Every unit command of the binding (the tests check them against the library's).
COMMANDS: Tuple[Command, ...] = (
    _CAPTURE_OUT, _CAPTURE_BACK, _EJECT_OUT, _EJECT_FRONT, _ENABLE, _AUTO_EJECT, _TERMINATION,
    _SET_BAUD, _QUERY_STATE, _RESET, _GET_ADDRESS, _SET_ADDRESS, _INIT,
)  # fmt: skip

_StateArea = ctypes.c_ubyte * STATE_SIZE
_ResetArea = ctypes.c_ubyte * RESET_INFO_SIZE
_AddressArea = ctypes.c_ubyte * ADDRESS_SIZE


def _byte(value: Byte, what: str) -> int:
    """A parameter byte as an int, or InvalidArgument."""
    if isinstance(value, int) and not isinstance(value, bool):
        if 0 <= value <= 255:
            return value
    elif isinstance(value, (bytes, bytearray)):
        if len(value) == 1:
            return value[0]
    elif isinstance(value, str):
        if len(value) == 1 and ord(value) <= 255:
            return ord(value)
    raise _invalid(
        f"{what} must be a byte: an int 0 to 255 or one character, not {value!r}", what
    )


def _address(value: int, what: str) -> int:
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= MAX_ADDRESS:
        return value
    raise _invalid(f"{what} must be 0 to {MAX_ADDRESS}, not {value!r}", what)


def _rate(value: int, what: str) -> int:
    if isinstance(value, int) and not isinstance(value, bool) and value in RATES:
        return value
    raise _invalid(f"{what} must be one of {', '.join(map(str, RATES))}, not {value!r}", what)


def _invalid(message: str, command: str) -> InvalidArgument:
    return InvalidArgument(message, result=int(Result.KV_ERR_PARAM), command=command)


def _port_name(port: Union[str, "os.PathLike[str]"]) -> bytes:
    text = os.fspath(port)
    if not isinstance(text, str):
        raise _invalid(f"port must be a path, not {port!r}", "open")
    # An embedded NUL would make the library open a different, shorter name.
    if not text or "\0" in text:
        raise _invalid(f"port must be a non-empty path without NUL, not {text!r}", "open")
    if sys.platform == "win32":
        return text.encode("mbcs")  # the library opens by the ANSI name
    return os.fsencode(text)


def _trace_lines(raw: bytes) -> List[str]:
    text = raw.decode("ascii", "replace")
    return [line.rstrip() for line in text.split("\n") if line.strip()]


class Unit:
    """An open port to a unit at ``address``; made by :func:`kavro.open`.

    Every command method returns the data the unit handed back (or None) on
    a positive reply and raises a :class:`kavro.KavroError` subclass on
    anything else; ``last_trace`` then holds the trace lines of that command.

    Threads: commands on different Units may run in parallel threads (ctypes
    releases the GIL during each call, and the library keeps its exchange
    state per thread). One Unit runs one command at a time: a second thread
    that calls into the same Unit waits on the Unit's lock until the first
    command is over, so two exchanges never mix on the line. ``last_trace``
    belongs to whichever command finished last; a thread that needs its own
    command's trace reads it from the exception it caught.

    Closing (``close()``, the end of a ``with`` block) releases the port; it
    waits for a command in progress. A closed Unit raises PortError.
    """

    def __init__(self, handle: int, port: str, address: int) -> None:
        self._handle: Optional[int] = handle
        self._port = port
        self._address = address
        self._lock = threading.Lock()
        self._trace = ctypes.create_string_buffer(TRACE_SIZE)
        self._trace_raw = b""

    # -- the port ---------------------------------------------------------

    @property
    def port(self) -> str:
        """The port's path as given to :func:`kavro.open`."""
        return self._port

    @property
    def address(self) -> int:
        """The unit address the commands go to (0 to 15)."""
        return self._address

    @address.setter
    def address(self, value: int) -> None:
        self._address = _address(value, "address")

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def handle(self) -> Optional[int]:
        """The library's port handle, for calls through :mod:`kavro.lib`; None once closed.
        Such calls bypass the Unit's lock."""
        return self._handle

    @property
    def last_trace(self) -> List[str]:
        """The trace lines of the last command that went to the library
        (``"TX: 02 30 ..."``, ``"RX: 06 30 30"``), without line ends or trailing
        spaces; empty before the first. A call refused with InvalidArgument
        leaves it unchanged, as the library leaves its trace buffer."""
        return _trace_lines(self._trace_raw)

    def close(self) -> None:
        """Close the port. Raises PortError when the library reports a failed close;
        the Unit is closed either way. Closing a closed Unit does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            result = lib.Kavro_CommClose(handle)
        if result != Result.KV_OK:
            raise_for(result, "close", [])

    def __enter__(self) -> "Unit":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def __del__(self) -> None:
        # A Unit dropped without close() must not keep the port locked.
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            try:
                lib.Kavro_CommClose(handle)
            except Exception:  # interpreter shutdown
                pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<kavro.Unit {self._port!r} address {self._address} {state}>"

    # -- the call ---------------------------------------------------------

    def _call(self, cmd: Command, *args: Any) -> None:
        with self._lock:
            handle = self._handle
            if handle is None:
                raise PortError(f"{cmd.method}: the port is closed", port=self._port,
                                command=cmd.method)
            result = cmd.fn(handle, *args, self._trace)
            self._trace_raw = self._trace.value
        if result != 0:
            raise_for(result, cmd.method, _trace_lines(self._trace_raw))

    # -- the commands -----------------------------------------------------

    def capture_out(self) -> None:
        """Capture the card into the bin (CP1)."""
        self._call(_CAPTURE_OUT, self._address)

    def capture_back(self) -> None:
        """Take the card at the front back into the unit (CP0)."""
        self._call(_CAPTURE_BACK, self._address)

    def eject_out(self) -> None:
        """Eject the card out of the unit (DC1)."""
        self._call(_EJECT_OUT, self._address)

    def eject_front(self) -> None:
        """Eject the card to the front and hold it there (DC0)."""
        self._call(_EJECT_FRONT, self._address)

    def enable(self, param: Byte) -> None:
        """Enable the unit (EN and the parameter byte, e.g. ``'1'`` or ``0x31``)."""
        self._call(_ENABLE, self._address, _byte(param, "enable"))

    def set_auto_eject_time(self, param: Byte) -> None:
        """Set the automatic eject time (ST and the parameter byte)."""
        self._call(_AUTO_EJECT, self._address, _byte(param, "set_auto_eject_time"))

    def set_termination_pos(self, param: Byte) -> None:
        """Set the card termination position (SP and the parameter byte)."""
        self._call(_TERMINATION, self._address, _byte(param, "set_termination_pos"))

    def set_baud(self, baud: int) -> None:
        """Change the unit's line rate (SB and the rate digit of ``baud``, one of RATES).
        The host port keeps its own rate: reopen it with ``kavro.open(port, baud=...)``
        to follow."""
        self._call(_SET_BAUD, self._address, _rate(baud, "set_baud"))

    def query_state(self) -> bytes:
        """The unit's six state bytes (AP0)."""
        out = _StateArea()
        self._call(_QUERY_STATE, self._address, out)
        return bytes(out)

    def reset(self) -> bytes:
        """Reset the unit and return its 16 information bytes (RS0)."""
        out = _ResetArea()
        self._call(_RESET, self._address, out)
        return bytes(out)

    def get_address(self) -> int:
        """Ask for the unit's address through the broadcast field 99 (GA0)."""
        out = _AddressArea()
        self._call(_GET_ADDRESS, out)
        return out[0]

    def set_address(self, new_address: int) -> None:
        """Change the unit's address (SA0 and the new address, 0 to 15); later commands of
        this Unit go to the new address."""
        new = _address(new_address, "set_address")
        self._call(_SET_ADDRESS, self._address, new)
        self._address = new

    def init_address(self, address: int, param1: Byte, param2: Byte) -> None:
        """Initialise a unit's address through the broadcast field (DI0, the address and
        two parameter bytes); later commands of this Unit go to that address."""
        new = _address(address, "init_address")
        self._call(_INIT, new, _byte(param1, "init_address"), _byte(param2, "init_address"))
        self._address = new


def open(  # noqa: A001 - the package's entry point, kavro.open
    port: Union[str, "os.PathLike[str]"], baud: Optional[int] = None, address: int = 0
) -> Unit:
    """Open ``port`` (``/dev/ttyUSB0``, ``COM3``) as a raw 8N1 line and return a Unit
    whose commands go to ``address``.

    ``baud`` is the host port's rate (one of RATES); None opens at the library's
    default of 9600. Raises InvalidArgument for an out-of-range argument and
    PortError, with the system's reason, when the port cannot be opened. The
    port is held exclusively until the Unit is closed.
    """
    addr = _address(address, "address")
    name = _port_name(port)
    if baud is not None:
        rate = _rate(baud, "baud")
    lib.clear_errno()
    if baud is None:
        handle = lib.Kavro_CommOpen(name)
    else:
        handle = lib.Kavro_CommOpenWithBaud(name, rate)
    if not handle:
        raise open_failure(os.fspath(port), lib.get_errno())
    return Unit(handle, os.fspath(port), addr)


def version() -> str:
    """The library's version text, e.g. ``"Kavro_DLL_V3.05"``."""
    buf = ctypes.create_string_buffer(VERSION_SIZE)
    lib.Kavro_GetSysVerion(None, buf)
    return buf.value.decode("ascii")
