"""The capture bin as a storage unit (Storage.GetStorage), and the unsolicited
events new state bytes show: the bin's count and fill level, a card the
customer took from the slot, a card a reset found. Against kavro-sim
processes; polling is off, so the state is read only when a test asks."""

import asyncio
import signal
import time

import pytest

from conftest import Client, connect, run

# The frame the simulator receives for a capture into the bin at address 0.
CAPTURE_FRAME = "02 30 30 30 33 43 50 31 03 20"
BIN_EVENTS = ("Storage.StorageChangedEvent", "Storage.StorageThresholdEvent")
MEDIA_EVENTS = ("CardReader.MediaRemovedEvent", "CardReader.MediaDetectedEvent")


def one_unit(sim, **unit):
    u = {"name": "CardReader1", "port": sim.link, "pollMs": 0}
    u.update(unit)
    return {"units": [u]}


async def online(c, request_id=900):
    deadline = time.monotonic() + 20
    while True:
        p = await c.call("Common.Status", request_id)
        if p["common"]["device"] == "online":
            return p
        assert time.monotonic() < deadline, p
        await asyncio.sleep(0.1)


def events(c, names):
    return [(m["header"]["name"], m["payload"]) for m in c.messages
            if m["header"]["type"] == "unsolicited" and m["header"]["name"] in names]


async def settle(*clients):
    """A status round trip on each client: the events sent before it have
    been received."""
    for i, c in enumerate(clients):
        await c.call("Common.Status", 800 + i)


def frames_seen(sim, frame, count):
    """Waits until the simulator's log shows the frame count times; returns
    how many times it shows it."""
    deadline = time.monotonic() + 10
    while sim.received_frames().count(frame) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return sim.received_frames().count(frame)


def person(sim, sig, words):
    """A person at the slot; waits until the simulator has applied it."""
    before = sum(words in l for l in sim.lines)
    sim.proc.send_signal(sig)
    deadline = time.monotonic() + 10
    while sum(words in l for l in sim.lines) == before:
        assert time.monotonic() < deadline, sim.lines
        time.sleep(0.02)


GET_STORAGE = [
    # profile, unit fields, card status, kavro words
    ("kavro-sim", {}, {"count": 0, "replenishmentStatus": "ok"}, None),
    ("kavro-sim", {"binCapacity": 5, "binThreshold": 3},
     {"count": 0, "replenishmentStatus": "ok"}, None),
    ("none", {"binCapacity": 5}, {}, "no decoding profile"),
]


@pytest.mark.parametrize("profile,fields,card_status,why", GET_STORAGE,
                         ids=["sim-unconfigured", "sim-capacity-threshold", "no-profile"])
def test_get_storage_reports_the_bin(sim_factory, kavrod_factory, profile, fields, card_status,
                                     why):
    sim = sim_factory()
    k = kavrod_factory(one_unit(sim, profile=profile, **fields))

    async def go():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await online(c)
            p = await c.call("Storage.GetStorage", 1)
            unit = p["storage"]["unit1"]
            assert set(p["storage"]) == {"unit1"}
            assert unit["id"] == "unit1" and unit["status"] == "ok"
            assert unit["capacity"] == fields.get("binCapacity", 0)
            assert unit["card"]["capabilities"] == {"type": "retain", "hardwareSensors": False}
            assert unit["card"]["configuration"] == {"threshold": fields.get("binThreshold", 0)}
            assert unit["card"]["status"] == card_status
            assert unit["kavro"]["countKnown"] is (why is None)
            if why:
                assert why in unit["kavro"]["detail"]
            caps = await c.call("Common.Capabilities", 2)
            storage = [i for i in caps["interfaces"] if i["name"] == "Storage"]
            assert storage and "Storage.GetStorage" in storage[0]["commands"]
            assert set(BIN_EVENTS) <= set(storage[0]["events"])
            assert caps["cardReader"]["cardTakenSensor"] is (profile != "none")

    run(go())


def test_get_storage_of_a_unit_that_is_not_online(tmp_path, kavrod_factory):
    k = kavrod_factory({"units": [{"name": "Gone", "port": str(tmp_path / "missing"),
                                   "pollMs": 0, "binCapacity": 3}]})

    async def go():
        async with connect(k.url("Gone")) as ws:
            c = Client(ws)
            deadline = time.monotonic() + 20
            while (await c.call("Common.Status", 1))["common"]["device"] != "noDevice":
                assert time.monotonic() < deadline
                await asyncio.sleep(0.1)
            unit = (await c.call("Storage.GetStorage", 2))["storage"]["unit1"]
            assert unit["status"] == "inoperative" and unit["capacity"] == 3
            assert "count" not in unit["card"]["status"]

    run(go())


def test_captures_fill_the_bin_and_a_full_bin_takes_no_card(sim_factory, kavrod_factory):
    sim = sim_factory(verbose=True)  # a card at the slot
    k = kavrod_factory(one_unit(sim, profile="kavro-sim", binCapacity=2, binThreshold=1))

    async def go():
        async with connect(k.url("CardReader1")) as w1, connect(k.url("CardReader1")) as w2:
            a, b = Client(w1), Client(w2)
            await online(a)
            await a.call("Kavro.QueryState", 1)  # the count the bin starts from
            for i in range(2):
                if i:
                    person(sim, signal.SIGUSR1, "card put in the slot")
                p = await a.call("CardReader.Move", 10 + i, {"to": "unit1"})
                assert p["resultName"] == "KV_OK", p
                await a.call("Kavro.QueryState", 20 + i)
            await settle(a, b)
            expected = [
                ("Storage.StorageChangedEvent",
                 {"unit1": {"card": {"status": {"count": 1, "replenishmentStatus": "high"}}}}),
                ("Storage.StorageThresholdEvent",
                 {"unit1": {"card": {"status": {"replenishmentStatus": "high"}}}}),
                ("Storage.StorageChangedEvent",
                 {"unit1": {"card": {"status": {"count": 2, "replenishmentStatus": "full"}}}}),
                ("Storage.StorageThresholdEvent",
                 {"unit1": {"card": {"status": {"replenishmentStatus": "full"}}}}),
            ]
            assert events(a, BIN_EVENTS) == expected
            assert events(b, BIN_EVENTS) == expected
            for m in a.messages:
                if m["header"]["type"] == "unsolicited":
                    assert "requestId" not in m["header"], m

            # A full bin: the card stays at the slot and nothing goes to the unit.
            person(sim, signal.SIGUSR1, "card put in the slot")
            await a.send("CardReader.Move", 40, {"to": "unit1"})
            await a.until(lambda m: m["header"].get("requestId") == 40)  # the acknowledge
            done = await a.until(lambda m: m["header"].get("requestId") == 40)
            assert done["header"]["type"] == "completion"
            assert "commandErrorCode" in (done["header"].get("completionCode"),
                                          done["payload"].get("completionCode")), done
            assert done["payload"]["errorCode"] == "full"
            assert "2 of 2" in str(done)
            # The card is still at the slot for the person to take; the
            # simulator's log, in order, has had every frame before that.
            person(sim, signal.SIGUSR2, "card taken from the slot")
            assert sim.received_frames().count(CAPTURE_FRAME) == 2
            unit = (await a.call("Storage.GetStorage", 42))["storage"]["unit1"]
            assert unit["card"]["status"] == {"count": 2, "replenishmentStatus": "full"}
            # Through the vendor message the technician still reaches the line.
            await a.call("Kavro.CaptureCardOut", 43)
            assert frames_seen(sim, CAPTURE_FRAME, 3) == 3

    run(go())


MEDIA_LEAVES = [
    # how the card leaves the slot, the media events that follow
    ("taken", [("CardReader.MediaRemovedEvent", {})]),
    ("captured", []),
]


@pytest.mark.parametrize("how,expected", MEDIA_LEAVES, ids=[m[0] for m in MEDIA_LEAVES])
def test_media_removed_only_when_the_customer_takes_the_card(sim_factory, kavrod_factory, how,
                                                             expected):
    sim = sim_factory(verbose=True)  # a card at the slot
    k = kavrod_factory(one_unit(sim, profile="kavro-sim"))

    async def go():
        async with connect(k.url("CardReader1")) as w1, connect(k.url("CardReader1")) as w2:
            a, b = Client(w1), Client(w2)
            assert (await online(a))["cardReader"]["media"] == "entering"
            await a.call("Kavro.QueryState", 1)
            # What the first state read found went to whoever was connected.
            await settle(a, b)
            before = (len(events(a, MEDIA_EVENTS)), len(events(b, MEDIA_EVENTS)))
            if how == "taken":
                person(sim, signal.SIGUSR2, "card taken from the slot")
            else:
                await a.call("CardReader.Move", 2, {"to": "unit1"})
            await a.call("Kavro.QueryState", 3)
            assert (await a.call("Common.Status", 4))["cardReader"]["media"] == "notPresent"
            await settle(a, b)
            assert events(a, MEDIA_EVENTS)[before[0]:] == expected
            assert events(b, MEDIA_EVENTS)[before[1]:] == expected

    run(go())


RESET_FINDS = [
    # where the card starts, the media events a reset sends
    ("front", [("CardReader.MediaDetectedEvent", {"position": "exit"})]),
    ("inside", [("CardReader.MediaDetectedEvent", {"position": "transport"})]),
    ("none", []),
]


@pytest.mark.parametrize("card,expected", RESET_FINDS, ids=[r[0] for r in RESET_FINDS])
def test_reset_reports_the_card_it_finds(sim_factory, kavrod_factory, card, expected):
    sim = sim_factory(card=card)
    k = kavrod_factory(one_unit(sim, profile="kavro-sim"))

    async def go():
        async with connect(k.url("CardReader1")) as w1, connect(k.url("CardReader1")) as w2:
            a, b = Client(w1), Client(w2)
            await online(a)
            await a.call("Kavro.QueryState", 1)
            await settle(a, b)
            before = (len(events(a, MEDIA_EVENTS)), len(events(b, MEDIA_EVENTS)))
            await a.call("CardReader.Reset", 3, {"to": "currentPosition"})
            # The state a reset found is read before the next command's.
            await a.call("Kavro.QueryState", 4)
            await settle(a, b)
            assert events(a, MEDIA_EVENTS)[before[0]:] == expected
            assert events(b, MEDIA_EVENTS)[before[1]:] == expected

    run(go())


def test_a_unit_without_a_profile_sends_no_media_or_bin_events(sim_factory, kavrod_factory):
    sim = sim_factory(verbose=True)
    k = kavrod_factory(one_unit(sim, profile="none"))

    async def go():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await online(c)
            await c.call("Kavro.QueryState", 1)
            person(sim, signal.SIGUSR2, "card taken from the slot")
            await c.call("Kavro.QueryState", 2)
            await c.call("CardReader.Reset", 3, {"to": "currentPosition"})
            await c.call("Kavro.QueryState", 4)
            await settle(c)
            assert events(c, BIN_EVENTS + MEDIA_EVENTS) == []

    run(go())
