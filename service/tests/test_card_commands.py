"""Common.Capabilities, CardReader.Move and CardReader.Reset as a standard
client reads them, against kavro-sim processes: one unit (and one
simulator) per case, so that each case starts from its own card."""

import asyncio
import os
import re
import time

import pytest

from conftest import Client, catalogue, connect, run

VERSION = re.compile(r"^[1-9][0-9]*\.([1-9][0-9]*|0)$")
STANDARD_INTERFACES = {
    "Common", "CardReader", "CashAcceptor", "CashDispenser", "CashManagement", "PinPad", "Crypto",
    "KeyManagement", "Keyboard", "TextTerminal", "Printer", "BarcodeReader", "Camera", "Lights",
    "Auxiliaries", "VendorMode", "VendorApplication", "Storage", "Biometric", "Check", "MixedMedia"}

# The simulator's card in its first state byte, and the decoding of it
# a profile of another model would give.
MODEL_PROFILE = {
    "mediaByte": 0,
    "media": {"0": "notPresent", "1": "entering", "2": "present", "3": "notPresent"},
    "codes": {"J": "mediaJam", "S": "shutterFail", "F": "binFull", "R": "mediaRetained",
              "O": "occupied", "E": "noMedia", "D": "disabled"},
}


def units_config(sims, profile="kavro-sim", **extra):
    config = {"units": [{"name": f"U{i}", "port": s.link, "pollMs": 0, "profile": profile}
                        for i, s in enumerate(sims)],
              "profiles": {"model": MODEL_PROFILE, "blind": {"media": {"2": "present"}}}}
    config.update(extra)
    return config


async def probed(c, deadline=15):
    """Waits until the probe after the open has read the unit's state (it
    takes the simulator's first exchange)."""
    end = time.monotonic() + deadline
    rid = 900000
    while True:
        rid += 1
        s = await c.call("Common.Status", rid)
        if s["kavro"]["state"] is not None:
            return s
        assert time.monotonic() < end, s
        await asyncio.sleep(0.05)


async def media_now(c, rid):
    """The card's whereabouts as the unit reports them now."""
    assert (await c.call("Kavro.QueryState", rid)).code == "success"
    return (await c.call("Common.Status", rid + 1))["cardReader"]["media"]


def sent_letters(trace):
    """The command letters and parameter of each command frame sent (STX,
    address, length, letters), in hex ("44 43 30")."""
    return [" ".join(l.split()[6:9]) for l in trace if l.startswith("TX: 02 ")]


@pytest.mark.parametrize("profile, taken_sensor", [
    ("kavro-sim", True),   # tells a card at the exit from none
    ("model", True),
    ("blind", False),      # sees the card inside only
    ("none", False),
])
def test_capabilities(sim_factory, kavrod_factory, profile, taken_sensor):
    k = kavrod_factory(units_config([sim_factory()], profile, queueLimit=17))
    cat = catalogue()

    async def body():
        async with connect(k.url("U0")) as ws:
            c = Client(ws)
            caps = await c.call("Common.Capabilities", 1)
            assert caps.code == "success"
            names = [i["name"] for i in caps["interfaces"]]
            assert len(names) == len(set(names)) and set(names) <= STANDARD_INTERFACES, names
            assert names[:2] == ["Common", "CardReader"]
            for i in caps["interfaces"]:
                assert i["maximumRequests"] == 17
                for kind in ("commands", "events"):
                    for name, v in i[kind].items():
                        assert name.split(".")[0] == i["name"], (i["name"], name)
                        assert v["versions"] and all(VERSION.match(x) for x in v["versions"]), v
            listed = {n: i for i in caps["interfaces"] for n in (*i["commands"], *i["events"])}
            for name, interface in [("Common.Status", "Common"),
                                    ("Common.Capabilities", "Common"),
                                    ("Common.StatusChangedEvent", "Common"),
                                    ("CardReader.Move", "CardReader"),
                                    ("CardReader.Reset", "CardReader")]:
                assert listed[name]["name"] == interface, name
            assert not [n for n in listed if n.startswith("Kavro.")]

            # The vendor's commands, all still served, under "kavro".
            vendor = caps["kavro"]["commands"]
            assert [v["message"] for v in vendor] == [
                "Kavro." + r["export"].removeprefix("Kavro_") for r in cat["commands"]]
            assert all(v["versions"] == ["2.0"] and v["summary"] for v in vendor)
            assert caps["kavro"]["rates"] and caps["kavro"]["results"]

            assert caps["common"]["serviceVersion"] == os.environ["KAVRO_VERSION"]
            reader = caps["cardReader"]
            assert reader["type"] == "motor"
            assert reader["positions"] == {"exit": True, "transport": True}
            assert reader["cardTakenSensor"] is taken_sensor
            assert not any(reader["readTracks"].values())
            assert not any(reader["writeTracks"].values())

            # The model is known once a reset told it; its raw bytes are the vendor's.
            assert caps["common"]["deviceInformation"] == []
            assert caps["kavro"]["resetInfo"] is None
            assert (await c.call("Kavro.Reset", 2)).code == "success"
            caps = await c.call("Common.Capabilities", 3)
            (info,) = caps["common"]["deviceInformation"]
            assert info == {"modelName": "KAVRO-SIM  V1.00"}
            assert bytes.fromhex(caps["kavro"]["resetInfo"]) == b"KAVRO-SIM  V1.00"

    run(body())


def test_kavro_is_still_served(sim_factory, kavrod_factory):
    """Vendor commands run though no interface lists them."""
    k = kavrod_factory(units_config([sim_factory()]))

    async def body():
        async with connect(k.url("U0")) as ws:
            p = await Client(ws).call("Kavro.QueryState", 1)
            assert p.code == "success" and len(p["data"]) == 12

    run(body())


# A move to the exit or the transport asks the unit's state first (41 50 30).
ASK = "41 50 30"
MOVES = [
    # (card, payload, completionCode, errorCode, letters sent, media afterwards)
    ("inside", {}, "success", None, [ASK, "44 43 30"], "entering"),  # transport -> exit
    ("inside", {"from": "transport"}, "success", None, [ASK, "44 43 30"], "entering"),
    ("inside", {"to": "exit", "from": "exit"}, "success", None, [ASK, "44 43 30"], "entering"),
    ("front", {"to": "transport"}, "success", None, [ASK, "43 50 30"], "present"),
    ("front", {"to": "unit1"}, "success", None, ["43 50 31"], "notPresent"),
    ("inside", {"to": "unit1"}, "success", None, ["43 50 31"], "notPresent"),
    # The card is there already: the move does not go out.
    ("front", {"to": "exit"}, "commandErrorCode", "occupied", [ASK], "entering"),
    ("front", {}, "commandErrorCode", "occupied", [ASK], "entering"),
    ("inside", {"to": "transport"}, "commandErrorCode", "occupied", [ASK], "present"),
    # No card: the unit's code E.
    ("none", {}, "commandErrorCode", "noMedia", [ASK, "44 43 30"], "notPresent"),
    ("none", {"to": "unit1"}, "commandErrorCode", "noMedia", ["43 50 31"], "notPresent"),
    ("none", {"to": "transport"}, "commandErrorCode", "noMedia", [ASK, "43 50 30"],
     "notPresent"),
]


def test_move(sim_factory, kavrod_factory):
    sims = [sim_factory(f"s{i}", card=card) for i, (card, *_) in enumerate(MOVES)]
    k = kavrod_factory(units_config(sims))

    async def body():
        for i, (card, payload, code, error, letters, media) in enumerate(MOVES):
            case = (card, payload)
            async with connect(k.url(f"U{i}")) as ws:
                c = Client(ws)
                await probed(c)
                p = await c.call("CardReader.Move", 1, payload)
                assert p.code == code, (case, p)
                assert p.get("errorCode") == error, (case, p)
                assert sent_letters(p["trace"]) == letters, (case, p["trace"])
                if letters[-1] != ASK:
                    assert p["resultName"] == ("KV_OK" if code == "success" else "UNIT_CODE"), p
                if code != "success":
                    assert p.description, case
                assert await media_now(c, 10) == media, case

    run(body())


def test_move_reads_where_the_card_is_now(sim_factory, kavrod_factory):
    """Out and back in, with no poll between: the second move sees the card
    at the exit, not where the last poll saw it."""
    k = kavrod_factory(units_config([sim_factory(card="inside")]))

    async def body():
        async with connect(k.url("U0")) as ws:
            c = Client(ws)
            await probed(c)
            for rid, to in enumerate(["exit", "transport", "exit", "transport"], 1):
                p = await c.call("CardReader.Move", rid, {"to": to})
                assert p.code == "success", (to, p)
            assert await media_now(c, 10) == "present"

    run(body())


def test_move_when_the_state_question_fails(sim_factory, kavrod_factory):
    """A line that fails the question fails the move, which is not sent; a
    unit that refuses the question still gets the move."""
    cases = [
        # (the unit's answer to the question, completionCode, letters sent)
        ("bad-bcc", "hardwareError", [ASK]),
        ("negative=U", "success", [ASK, "44 43 30"]),
    ]
    sims = [sim_factory(f"s{i}", card="inside", faults=["none", answer])
            for i, (answer, _, _) in enumerate(cases)]
    k = kavrod_factory(units_config(sims))

    async def body():
        for i, (answer, code, letters) in enumerate(cases):
            async with connect(k.url(f"U{i}")) as ws:
                c = Client(ws)
                await probed(c)
                p = await c.call("CardReader.Move", 1, {})
                assert p.code == code, (answer, p)
                assert sent_letters(p["trace"]) == letters, (answer, p["trace"])

    run(body())


RESETS = [
    # (to, letters of the command that follows the reset, or None)
    (None, None), ("currentPosition", None), ("auto", None),
    ("exit", "44 43 30"), ("retain", "43 50 31"),
]
# Where the card is after each reset, by where it was.
RESET_MEDIA = {
    None: {"none": "notPresent", "front": "entering", "inside": "present"},
    "exit": {"none": "notPresent", "front": "entering", "inside": "entering"},
    "retain": {"none": "notPresent", "front": "notPresent", "inside": "notPresent"},
}


@pytest.mark.parametrize("card", ["none", "front", "inside"])
def test_reset_moves_the_card_after_the_reset(sim_factory, kavrod_factory, card):
    sims = [sim_factory(f"s{i}", card=card) for i in range(len(RESETS))]
    k = kavrod_factory(units_config(sims))

    async def body():
        for i, (to, then) in enumerate(RESETS):
            async with connect(k.url(f"U{i}")) as ws:
                c = Client(ws)
                before = await probed(c)
                payload = {} if to is None else {"to": to}
                if to == "retain":
                    payload["storageId"] = "unit1"
                p = await c.call("CardReader.Reset", 1, payload)
                # No card to move is no error: the reset was all to do.
                assert p.code == "success", (to, card, p)
                assert "errorCode" not in p
                assert p["resultName"] == "KV_OK"
                assert sent_letters(p["trace"]) == ["52 53 30"] + ([then] if then else []), \
                    (to, p["trace"])
                after = RESET_MEDIA.get(to, RESET_MEDIA[None])[card]
                assert await media_now(c, 10) == after, (to, card)
                captured = 1 if to == "retain" and card != "none" else 0
                s = await c.call("Common.Status", 20)
                assert s["kavro"]["binCount"] == before["kavro"]["binCount"] + captured

    run(body())


def test_payloads_outside_the_standard_are_invalid_data(sim_factory, kavrod_factory):
    k = kavrod_factory(units_config([sim_factory(card="inside")]))
    cases = [
        ("CardReader.Move", {"to": "unit2"}),          # no such storage unit
        ("CardReader.Move", {"to": "unit1x"}),
        ("CardReader.Move", {"from": "unit1"}),        # a capture bin gives no card
        ("CardReader.Move", {"from": "unit7", "to": "exit"}),
        ("CardReader.Move", {"to": "Exit"}),
        ("CardReader.Move", {"to": "unit"}),
        ("CardReader.Move", {"to": "exit "}),
        ("CardReader.Move", {"from": "moon"}),
        ("CardReader.Move", {"to": None}),
        ("CardReader.Move", {"speed": 3}),
        ("CardReader.Reset", {"to": "moon"}),
        ("CardReader.Reset", {"to": "EXIT"}),
        ("CardReader.Reset", {"to": "transport"}),
        ("CardReader.Reset", {"to": 1}),
        ("CardReader.Reset", {"to": "retain", "storageId": "unit2"}),
        ("CardReader.Reset", {"to": "retain", "storageId": "bin"}),
        ("CardReader.Reset", {"storageId": 1}),
        ("CardReader.Reset", {"force": True}),
    ]

    async def body():
        async with connect(k.url("U0")) as ws:
            c = Client(ws)
            for rid, (name, payload) in enumerate(cases, 1):
                p = await c.call(name, rid, payload)
                assert p.code == "invalidData", (name, payload, p)
                assert p.description
                assert "trace" not in p  # nothing reached the line
            assert await media_now(c, 100) == "present"

    run(body())


ERRORS = [
    # (profile, message, payload, the unit's answers, completionCode, errorCode)
    ("model", "CardReader.Move", {}, ["none", "negative=J"], "commandErrorCode", "mediaJam"),
    ("model", "CardReader.Move", {}, ["none", "negative=S"], "commandErrorCode", "shutterFail"),
    ("model", "CardReader.Move", {"to": "unit1"}, ["negative=F"], "commandErrorCode", "full"),
    ("model", "CardReader.Move", {}, ["none", "negative=R"], "commandErrorCode", "mediaRetained"),
    ("model", "CardReader.Move", {}, ["none", "negative=O"], "commandErrorCode", "occupied"),
    ("model", "CardReader.Move", {}, ["none", "negative=E"], "commandErrorCode", "noMedia"),
    ("model", "CardReader.Move", {}, ["none", "negative=D"], "deviceNotReady", None),
    ("model", "CardReader.Move", {}, ["none", "negative=X"], "commandErrorCode", None),  # no meaning
    ("model", "CardReader.Reset", {}, ["negative=J"], "commandErrorCode", "mediaJam"),
    ("model", "CardReader.Reset", {}, ["negative=S"], "commandErrorCode", "shutterFail"),
    ("model", "CardReader.Reset", {}, ["negative=F"], "commandErrorCode", "retainBinFull"),
    ("model", "CardReader.Reset", {}, ["negative=E"], "commandErrorCode", None),  # not Reset's
    ("model", "CardReader.Reset", {}, ["negative=R"], "commandErrorCode", None),
    ("model", "CardReader.Reset", {}, ["negative=D"], "deviceNotReady", None),
    # The move after the reset fails in the reset's words.
    ("model", "CardReader.Reset", {"to": "exit"}, ["none", "negative=J"], "commandErrorCode",
     "mediaJam"),
    ("model", "CardReader.Reset", {"to": "retain"}, ["none", "negative=F"], "commandErrorCode",
     "retainBinFull"),
    ("model", "CardReader.Reset", {"to": "exit"}, ["none", "negative=D"], "deviceNotReady", None),
    # The simulator's own profile: E no card, D disabled, X and U mean nothing.
    ("kavro-sim", "CardReader.Move", {}, ["none", "negative=E"], "commandErrorCode", "noMedia"),
    ("kavro-sim", "CardReader.Move", {}, ["none", "negative=D"], "deviceNotReady", None),
    ("kavro-sim", "CardReader.Move", {}, ["none", "negative=U"], "commandErrorCode", None),
    ("kavro-sim", "CardReader.Reset", {}, ["negative=X"], "commandErrorCode", None),
    # Without a profile a code byte means nothing.
    ("none", "CardReader.Move", {}, ["negative=E"], "commandErrorCode", None),  # nothing asked
    ("none", "CardReader.Move", {}, ["negative=D"], "commandErrorCode", None),
    # A vendor command's code goes out as the unit gave it.
    ("model", "Kavro.EjectCardFront", {}, ["negative=D"], "commandErrorCode", None),
    ("model", "Kavro.EjectCardFront", {}, ["negative=J"], "commandErrorCode", None),
]


@pytest.mark.parametrize("profile", ["model", "kavro-sim", "none"])
def test_unit_codes_as_error_codes(sim_factory, kavrod_factory, profile):
    cases = [e for e in ERRORS if e[0] == profile]
    # The probe after the open takes the first exchange.
    sims = [sim_factory(f"s{i}", card="inside", faults=["none"] + answers)
            for i, (_, _, _, answers, _, _) in enumerate(cases)]
    k = kavrod_factory(units_config(sims, profile))

    async def body():
        for i, (_, name, payload, answers, code, error) in enumerate(cases):
            case = (name, payload, answers)
            async with connect(k.url(f"U{i}")) as ws:
                c = Client(ws)
                await probed(c)
                p = await c.call(name, 1, payload)
                assert p.code == code, (case, p)
                assert p.get("errorCode") == error, (case, p)
                # The unit's own answer stays beside it.
                assert p["result"] == ord(answers[-1][-1]), (case, p)
                assert p["resultName"] == "UNIT_CODE"
                assert p.description and p["trace"], case

    run(body())
