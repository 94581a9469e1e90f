"""kavro: the Kavro_DLL card capture and eject unit library from Python.

    import kavro
    with kavro.open("/dev/ttyUSB0", address=0) as unit:
        state = unit.query_state()      # six bytes
        unit.enable("1")
        unit.capture_back()
    kavro.version()                     # "Kavro_DLL_V3.05"

A thin layer over the shipped library (``kavro.lib``, through ctypes): the
library frames every command, runs the handshake and checks the reply; this
package turns its results into return values and exceptions. Commands on
different Units may run in parallel threads; one Unit runs one command at a
time (see :class:`Unit`). ``python -m kavro`` runs a guided demo.
"""

from . import lib
from .errors import (
    ChecksumError,
    InvalidArgument,
    KavroError,
    PortError,
    ProtocolError,
    Result,
    UnitRefused,
    result_name,
)
from .unit import COMMANDS, MAX_ADDRESS, RATES, Byte, Unit, open, version

__version__ = "3.5.0"

__all__ = [
    "lib",
    "open",
    "version",
    "Unit",
    "Byte",
    "Result",
    "result_name",
    "RATES",
    "MAX_ADDRESS",
    "COMMANDS",
    "KavroError",
    "UnitRefused",
    "ProtocolError",
    "ChecksumError",
    "InvalidArgument",
    "PortError",
]
