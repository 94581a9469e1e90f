"""Result codes and the exceptions that carry them."""

from __future__ import annotations

import enum
import errno as _errno
import os
import sys
from typing import List, Optional, Sequence


class Result(enum.IntEnum):
    """The library's own result codes, named as in its header.

    A command may also return a code byte from the unit's negative reply
    (1 to 255); those are not members. A unit code of 20 cannot be told from
    ``KV_ERR_BCC`` and counts as the library's.
    """

    KV_OK = 0
    KV_ERR_PROTOCOL = -1
    KV_ERR_BCC = 20
    KV_ERR_PARAM = -200
    KV_ERR_COMM_STATE = -102
    KV_ERR_READ = -103
    KV_ERR_READ_SHORT = -104
    KV_ERR_CLOSE = -105
    KV_ERR_WRITE = -106
    KV_ERR_WRITE_SHORT = -107
    KV_ERR_COMM_QUEUES = -998
    KV_ERR_COMM_TIMEOUTS = -999


#: Name of a unit's own code byte from a negative reply.
UNIT_CODE = "UNIT_CODE"


def is_unit_code(result: int) -> bool:
    """True when ``result`` is a code byte from the unit's negative reply."""
    return 0 < result <= 255 and result != Result.KV_ERR_BCC


def result_name(result: int) -> str:
    """``"KV_OK"``, ``"KV_ERR_PARAM"``, ..., ``"UNIT_CODE"`` or ``"UNKNOWN"``."""
    try:
        return Result(result).name
    except ValueError:
        return UNIT_CODE if is_unit_code(result) else "UNKNOWN"


class KavroError(Exception):
    """A command or port operation that did not succeed.

    ``result`` is the library's integer result (None when the operation
    returns no result, as opening a port does), ``name`` its name
    (``result_name``), ``command`` the method that failed and ``trace`` the
    lines of the hex trace the library wrote (empty when nothing was sent).
    """

    def __init__(
        self,
        message: str,
        *,
        result: Optional[int],
        command: str = "",
        trace: Sequence[str] = (),
    ) -> None:
        super().__init__(message)
        self.result = result
        self.name: Optional[str] = None if result is None else result_name(result)
        self.command = command
        self.trace: List[str] = list(trace)

    def __str__(self) -> str:
        text = super().__str__()
        if self.trace:
            text += "\n" + "\n".join("  " + line for line in self.trace)
        return text


class UnitRefused(KavroError):
    """The unit answered with a negative reply; ``code`` is its code byte."""

    @property
    def code(self) -> int:
        assert self.result is not None
        return self.result


class ProtocolError(KavroError):
    """No valid reply (``KV_ERR_PROTOCOL``): no or late ACK, a NAK, a malformed
    or truncated reply, a wrong echo, a hang-up. The trace shows what came."""


class ChecksumError(KavroError):
    """The reply's block check is wrong (``KV_ERR_BCC``)."""


class InvalidArgument(KavroError, ValueError):
    """An argument out of range (``KV_ERR_PARAM``). Raised before the call
    whenever Python can tell, so nothing is sent."""


class PortError(KavroError):
    """The port could not be opened or closed, or is already closed.

    ``errno`` and ``reason`` are the system's error code and its text when
    the system gave one, ``port`` the path.
    """

    def __init__(
        self,
        message: str,
        *,
        result: Optional[int] = None,
        port: str = "",
        errno: int = 0,
        command: str = "",
    ) -> None:
        super().__init__(message, result=result, command=command)
        self.port = port
        self.errno = errno
        self.reason = system_reason(errno) if errno else ""


def system_reason(err: int) -> str:
    """The system's text for an error code: errno, or on Windows GetLastError."""
    if sys.platform == "win32":
        import ctypes

        return ctypes.FormatError(err).strip()
    return os.strerror(err)


def open_failure(port: str, err: int) -> PortError:
    """The PortError for a failed open, with the system's reason."""
    if err == 0:
        why = "the port could not be configured as a serial line"
    else:
        why = system_reason(err)
        if sys.platform != "win32" and err in (_errno.EWOULDBLOCK, _errno.EBUSY):
            why += " (the port is held open by another program or connection)"
        elif err == _errno.EACCES:
            why += (
                " (serial devices usually belong to the dialout group: "
                "sudo usermod -aG dialout $USER, then log in again)"
            )
        elif err == _errno.ENOTTY:
            why += " (not a serial device)"
    return PortError(f"cannot open {port}: {why}", port=port, errno=err, command="open")


def raise_for(result: int, command: str, trace: List[str]) -> None:
    """Raise the exception for a command's non-zero result."""
    name = result_name(result)
    if result == Result.KV_ERR_PROTOCOL:
        cls: type = ProtocolError
        what = "no valid reply from the unit"
    elif result == Result.KV_ERR_BCC:
        cls = ChecksumError
        what = "the reply's block check is wrong"
    elif result == Result.KV_ERR_PARAM:
        cls = InvalidArgument
        what = "argument out of range; nothing was sent"
    elif is_unit_code(result):
        cls = UnitRefused
        shown = chr(result) if 0x20 <= result < 0x7F else ""
        what = f"the unit refused with code 0x{result:02X}" + (f" ('{shown}')" if shown else "")
    elif result == Result.KV_ERR_CLOSE:
        raise PortError(f"{command}: closing the port failed", result=result, command=command)
    else:
        cls = KavroError
        what = f"result {result}"
    raise cls(f"{command}: {name} ({result}): {what}", result=result, command=command, trace=trace)
