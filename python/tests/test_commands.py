"""Every command through the binding against kavro-sim on a pseudo-terminal:
what goes on the line, what comes back, what the unit's model shows after."""

from __future__ import annotations

import pathlib
from typing import Any, Callable, Dict, List

import pytest

import kavro
from conftest import Sim, command_text, frames


def letters(catalogue: Dict[str, Any], method: str) -> bytes:
    export = next(c.export for c in kavro.COMMANDS if c.method == method)
    return next(c["letters"] for c in catalogue["commands"] if c["export"] == export).encode()


def test_state_and_reset_data(sim: Sim) -> None:
    with kavro.open(sim.path) as unit:
        # Card at the front, enabled, auto-eject '0', position '0', 9600 baud, none captured.
        assert unit.query_state() == b"110030"
        assert unit.reset() == b"KAVRO-SIM  V1.00"
        assert unit.get_address() == 0


def test_trace_is_what_went_over_the_line(sim: Sim) -> None:
    with kavro.open(sim.path) as unit:
        assert unit.last_trace == []
        unit.query_state()
        trace = unit.last_trace
    assert [line[:4] for line in trace] == ["TX: ", "RX: ", "TX: ", "RX: "]
    sent = b"".join(bytes.fromhex(line[4:]) for line in trace if line.startswith("TX: "))
    got = b"".join(bytes.fromhex(line[4:]) for line in trace if line.startswith("RX: "))
    assert sent == sim.received()
    assert got == sim.sent()
    assert trace[0] == "TX: 02 30 30 30 33 41 50 30 03 23"


# (method, arguments, the model after it: index in the state bytes, value)
SETTINGS = [
    ("enable", ("0",), 1, ord("0")),
    ("enable", (0x31,), 1, ord("1")),
    ("set_auto_eject_time", (0x35,), 2, 0x35),
    ("set_auto_eject_time", ("7",), 2, ord("7")),
    ("set_auto_eject_time", (b"9",), 2, ord("9")),
    ("set_auto_eject_time", (bytearray(b"\x00"),), 2, 0),
    ("set_termination_pos", (255,), 3, 255),
    ("set_termination_pos", ("\xe9",), 3, 0xE9),
    ("set_termination_pos", (b"2",), 3, ord("2")),
]


@pytest.mark.parametrize("method,args,index,value", SETTINGS)
def test_parameter_byte_commands(sim: Sim, catalogue: Dict[str, Any], method: str,
                                 args: tuple, index: int, value: int) -> None:
    with kavro.open(sim.path) as unit:
        assert getattr(unit, method)(*args) is None
        assert unit.query_state()[index] == value
    command = command_text(frames(sim.received())[0])
    assert command == letters(catalogue, method) + bytes([value])


@pytest.mark.parametrize("rate", kavro.RATES)
def test_set_baud_sends_the_rate_digit(sim: Sim, catalogue: Dict[str, Any], rate: int) -> None:
    digit = next(r["digit"] for r in catalogue["rates"] if r["baud"] == rate)
    with kavro.open(sim.path) as unit:
        assert unit.set_baud(rate) is None
    # The unit now hears only its new rate.
    with kavro.open(sim.path, rate) as unit:
        assert chr(unit.query_state()[4]) == digit
    assert command_text(frames(sim.received())[0]) == letters(catalogue, "set_baud") + digit.encode()


# A card cycle: each step and the card position (state byte 0) after it:
# 0 none, 1 front, 2 inside, 3 captured; byte 5 counts captured cards.
CARD_CYCLES = [
    ("front", [("capture_back", "2"), ("eject_front", "1"), ("capture_out", "3")], "1"),
    ("inside", [("eject_out", "0")], "0"),
    ("inside", [("capture_out", "3")], "1"),
]


@pytest.mark.parametrize("card,steps,captured", CARD_CYCLES)
def test_card_commands(start_sim: Callable[..., Sim], catalogue: Dict[str, Any], card: str,
                       steps: List[tuple], captured: str) -> None:
    sim = start_sim("--enabled", "--card", card)
    with kavro.open(sim.path) as unit:
        for method, position in steps:
            assert getattr(unit, method)() is None
            state = unit.query_state()
            assert chr(state[0]) == position, method
        assert chr(state[5]) == captured
    sent = [command_text(f) for f in frames(sim.received()) if f[0] == 0x02]
    assert [s[:2] for s in sent[::2]] == [letters(catalogue, m) for m, _ in steps]


def test_address_commands(start_sim: Callable[..., Sim]) -> None:
    sim = start_sim("--enabled", "--address", "5")
    with kavro.open(sim.path, address=5) as unit:
        assert unit.get_address() == 5
        assert unit.set_address(3) is None
        assert unit.address == 3
        # Later commands go to the new address, which the unit now answers.
        assert unit.query_state() == b"110030"
        assert unit.get_address() == 3
        assert unit.init_address(9, 0x31, "2") is None
        assert unit.address == 9
        assert unit.query_state() == b"110030"
        assert unit.get_address() == 9
    texts = [command_text(f) for f in frames(sim.received()) if f[0] == 0x02]
    assert b"SA003" in texts and b"DI00912" in texts
    # The address query and the initialisation go to the broadcast field.
    broadcast = [f[1:3] for f in frames(sim.received()) if f[0] == 0x02 and f[5:7] in (b"GA", b"DI")]
    assert set(broadcast) == {b"99"}


def test_open_at_a_rate_and_highest_address(start_sim: Callable[..., Sim]) -> None:
    # The unit hears only a host at its own rate.
    sim = start_sim("--enabled", "--unit", f"{kavro.MAX_ADDRESS}:rate=19200")
    # A path object works as well as a string.
    with kavro.open(pathlib.Path(sim.path), baud=19200, address=kavro.MAX_ADDRESS) as unit:
        assert unit.query_state() == b"110040"
        assert repr(unit).endswith("address 15 open>")
    assert unit.closed
