"""Each exception with its fields, from real failures of kavro-sim; the port
errors; arguments Python refuses before anything goes on the line."""

from __future__ import annotations

import errno
import os
import pathlib
from typing import Any, Callable, List, Optional

import pytest

import kavro
from conftest import Sim


# (kavro-sim's options, the command, class, result, name, unit code, trace line tags)
FAILURES = [
    ([], "capture_out", kavro.UnitRefused, 0x44, "UNIT_CODE", 0x44, ["TX", "RX", "TX", "RX"]),
    (["-e", "-c", "none"], "eject_out", kavro.UnitRefused, 0x45, "UNIT_CODE", 0x45,
     ["TX", "RX", "TX", "RX"]),
    (["-e", "-f", "negative=0x58"], "set_address", kavro.UnitRefused, 0x58, "UNIT_CODE", 0x58,
     ["TX", "RX", "TX", "RX"]),
    (["-e", "-f", "nak"], "query_state", kavro.ProtocolError, -1, "KV_ERR_PROTOCOL", None,
     ["TX", "RX"]),
    (["-e", "-f", "echo=Z"], "reset", kavro.ProtocolError, -1, "KV_ERR_PROTOCOL", None,
     ["TX", "RX", "TX", "RX"]),
    # A refusal with code 0 must not read as success.
    (["-e", "-f", "negative=0x00"], "enable", kavro.ProtocolError, -1, "KV_ERR_PROTOCOL", None,
     ["TX", "RX", "TX", "RX"]),
    (["-e", "-f", "bad-bcc"], "get_address", kavro.ChecksumError, 20, "KV_ERR_BCC", None,
     ["TX", "RX", "TX", "RX"]),
]

ARGS = {"set_address": (1,), "enable": ("1",)}


@pytest.mark.parametrize("options,method,cls,result,name,code,tags", FAILURES)
def test_failures_raise_with_their_fields(start_sim: Callable[..., Sim], options: List[str],
                                          method: str, cls: type, result: int, name: str,
                                          code: Optional[int], tags: List[str]) -> None:
    sim = start_sim(*options)
    with kavro.open(sim.path) as unit:
        with pytest.raises(cls) as caught:
            getattr(unit, method)(*ARGS.get(method, ()))
        e = caught.value
        assert isinstance(e, kavro.KavroError)
        assert (e.result, e.name, e.command) == (result, name, method)
        assert [line[:2] for line in e.trace] == tags
        assert e.trace == unit.last_trace
        assert e.trace[0].startswith("TX: 02")
        if code is not None:
            assert e.code == code
            assert f"0x{code:02X}" in str(e)
        assert name in str(e) and e.trace[-1] in str(e)
        # The port stays usable: the next exchange has no fault.
        if cls is not kavro.UnitRefused:
            unit.query_state()


def test_nak_trace_shows_the_nak(start_sim: Callable[..., Sim]) -> None:
    sim = start_sim("-e", "-f", "nak")
    with kavro.open(sim.path) as unit, pytest.raises(kavro.ProtocolError) as caught:
        unit.query_state()
    assert caught.value.trace[1] == "RX: 15 30 30"


# Arguments out of range: (call on an open Unit, what the message names)
INVALID = [
    (lambda u: u.enable(256), "enable"),
    (lambda u: u.enable(-1), "enable"),
    (lambda u: u.enable("ab"), "enable"),
    (lambda u: u.enable(""), "enable"),
    (lambda u: u.enable(b""), "enable"),
    (lambda u: u.enable("\u0113"), "enable"),
    (lambda u: u.enable(True), "enable"),
    (lambda u: u.enable(1.0), "enable"),
    (lambda u: u.set_auto_eject_time(b"12"), "set_auto_eject_time"),
    (lambda u: u.set_termination_pos(None), "set_termination_pos"),
    (lambda u: u.set_baud(9601), "set_baud"),
    (lambda u: u.set_baud("9600"), "set_baud"),
    (lambda u: u.set_address(16), "set_address"),
    (lambda u: u.set_address(-1), "set_address"),
    (lambda u: u.init_address(16, 0x31, 0x32), "init_address"),
    (lambda u: u.init_address(1, 0x31, 300), "init_address"),
]


@pytest.mark.parametrize("call,what", INVALID)
def test_invalid_arguments_send_nothing(sim: Sim, call: Callable[[kavro.Unit], Any],
                                        what: str) -> None:
    with kavro.open(sim.path) as unit:
        unit.query_state()
        before, trace = sim.received(), unit.last_trace
        with pytest.raises(kavro.InvalidArgument) as caught:
            call(unit)
        address = unit.address
        assert unit.last_trace == trace
    e = caught.value
    assert isinstance(e, ValueError)
    assert (e.result, e.name, e.trace, e.command) == (-200, "KV_ERR_PARAM", [], what)
    assert sim.received() == before
    assert address == 0


def test_address_check_matches_the_library(sim: Sim) -> None:
    """The library itself refuses the address Python refuses, and nothing else."""
    import ctypes

    with kavro.open(sim.path) as unit:
        trace = ctypes.create_string_buffer(205)
        state = (ctypes.c_ubyte * 6)()
        assert kavro.lib.Kavro_QueryState(unit.handle, kavro.MAX_ADDRESS + 1, state, trace) == -200
        assert kavro.lib.Kavro_QueryState(unit.handle, 0, state, trace) == 0
        with pytest.raises(kavro.InvalidArgument):
            unit.address = kavro.MAX_ADDRESS + 1
        unit.address = kavro.MAX_ADDRESS
        assert unit.address == kavro.MAX_ADDRESS


@pytest.mark.parametrize("kwargs", [{"address": 16}, {"address": -1}, {"baud": 115200},
                                    {"baud": 0}])
def test_open_refuses_bad_arguments_before_opening(sim: Sim, kwargs: dict) -> None:
    with pytest.raises(kavro.InvalidArgument):
        kavro.open(sim.path, **kwargs)
    # The port was not taken.
    kavro.open(sim.path).close()


def test_open_refuses_a_name_with_nul(sim: Sim) -> None:
    # The library would see only the part before the NUL.
    with pytest.raises(kavro.InvalidArgument):
        kavro.open(sim.path + "\0/elsewhere")
    with pytest.raises(kavro.InvalidArgument):
        kavro.open("")


def test_port_errors_carry_the_system_reason(tmp_path: pathlib.Path, sim: Sim) -> None:
    plain = tmp_path / "plain-file"
    plain.write_text("")
    cases = [
        (str(tmp_path / "missing"), errno.ENOENT),
        (str(plain), errno.ENOTTY),
    ]
    with kavro.open(sim.path):
        cases.append((sim.path, errno.EWOULDBLOCK))  # held by this process
        for port, code in cases:
            with pytest.raises(kavro.PortError) as caught:
                kavro.open(port)
            e = caught.value
            assert (e.errno, e.port, e.result, e.name, e.trace) == (code, port, None, None, [])
            assert e.reason == os.strerror(code)
            assert str(e).startswith(f"cannot open {port}: {os.strerror(code)}")
    if os.geteuid() != 0:  # root opens anything
        locked = tmp_path / "locked"
        locked.write_text("")
        locked.chmod(0)
        with pytest.raises(kavro.PortError, match="dialout") as caught:
            kavro.open(str(locked))
        assert caught.value.errno == errno.EACCES


def test_closed_unit(sim: Sim) -> None:
    unit = kavro.open(sim.path)
    with unit:
        unit.query_state()
    assert unit.closed and unit.handle is None
    unit.close()  # again: nothing happens
    with pytest.raises(kavro.PortError, match="closed") as caught:
        unit.query_state()
    assert caught.value.command == "query_state"
    # The port is free again.
    kavro.open(sim.path).close()


def test_dropped_unit_releases_the_port(sim: Sim) -> None:
    kavro.open(sim.path).query_state()  # never closed by the caller
    import gc

    gc.collect()
    kavro.open(sim.path).close()


def test_hangup_is_a_protocol_error(start_sim: Callable[..., Sim]) -> None:
    sim = start_sim("-e", "-f", "hangup=ack")
    with kavro.open(sim.path) as unit:
        with pytest.raises(kavro.ProtocolError) as caught:
            unit.query_state()
        assert caught.value.trace[0] == "TX: 02 30 30 30 33 41 50 30 03 23"
