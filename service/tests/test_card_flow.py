"""Taking a card in with CardReader.ReadRawData, its execution events, and
Common.Cancel, against kavro-sim processes (SIGUSR1 puts a card in the
slot)."""

import asyncio
import signal

import pytest

from conftest import Bus, Client, connect, run

READ = "CardReader.ReadRawData"
INSERT = "CardReader.InsertCardEvent"
INSERTED = "CardReader.MediaInsertedEvent"


def unit(link, name="CardReader1", address=0, profile="kavro-sim"):
    return {"name": name, "port": link, "address": address, "pollMs": 0, "profile": profile}


def completion_code(m):
    return m["header"]["completionCode"]


async def ack(c, rid):
    m = await c.until(lambda m: m["header"].get("requestId") == rid)
    assert m["header"]["type"] == "acknowledge" and m["header"]["status"] is None, m
    return m


async def finish(c, rid, wait=15):
    """Everything of request rid up to its completion: (events, completion)."""
    events = []
    while True:
        m = await c.until(lambda m: m["header"].get("requestId") == rid, wait)
        if m["header"]["type"] == "completion":
            return events, m
        assert m["header"]["type"] == "event", m
        events.append(m)


async def card_position(c, rid):
    """The sim's card position digit: 0 none, 1 front, 2 inside."""
    p = await c.call("Kavro.QueryState", rid)
    return p["data"][:2]


@pytest.mark.parametrize("card,profile,put_in", [
    ("front", "kavro-sim", False),
    ("inside", "kavro-sim", False),
    ("none", "kavro-sim", True),
    ("none", "none", True),   # no decoding: the take-in is the probe
    ("front", "none", False),
])
def test_read_raw_data_takes_the_card_in(sim_factory, kavrod_factory, card, profile, put_in):
    sim = sim_factory(card=card)
    k = kavrod_factory({"units": [unit(sim.link, profile=profile)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await c.send(READ, 1)
            await ack(c, 1)
            if put_in:
                m = await c.until(lambda m: m["header"].get("requestId") == 1)
                assert m["header"]["type"] == "event" and m["header"]["name"] == INSERT, m
                assert "payload" not in m or not m["payload"]
                sim.proc.send_signal(signal.SIGUSR1)
                events, done = await finish(c, 1)
                names = [INSERT] + [e["header"]["name"] for e in events]
            else:
                events, done = await finish(c, 1)
                names = [e["header"]["name"] for e in events]
            assert completion_code(done) == "success", done
            assert done["header"]["name"] == READ
            # A card already inside is read at once; one from the slot is
            # announced, then reported when it is taken in.
            assert names == ([] if card == "inside" else [INSERT, INSERTED])
            for e in events:
                assert e["header"]["type"] == "event" and e["header"]["requestId"] == 1
            assert await card_position(c, 2) == "32"

    run(body())


# The profile says which code means "disabled"; without one the unit's
# refusals of the take-in all read as "no card yet", and the wait ends
# with the command's timeout.
@pytest.mark.parametrize("profile,timeout,expected", [("kavro-sim", 60000, "deviceNotReady"),
                                                      ("none", 1500, "timeOut")])
def test_a_disabled_unit_keeps_the_card_out(sim_factory, kavrod_factory, profile, timeout,
                                            expected):
    sim = sim_factory(card="front", enabled=False)
    k = kavrod_factory({"units": [unit(sim.link, profile=profile)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await c.send(READ, 1, timeout=timeout)
            await ack(c, 1)
            events, done = await finish(c, 1, wait=30)
            assert completion_code(done) == expected, done
            if expected == "deviceNotReady":
                desc = done["header"]["errorDescription"]
                assert "Kavro.EnableWork" in desc
            assert INSERTED not in [e["header"]["name"] for e in events]
            assert await card_position(c, 2) == "31"

    run(body())


def test_no_card_before_the_timeout_completes_time_out(sim_factory, kavrod_factory):
    sim = sim_factory(card="none")
    k = kavrod_factory({"units": [unit(sim.link)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await c.send(READ, 1, timeout=1000)
            await ack(c, 1)
            events, done = await finish(c, 1, wait=30)
            assert completion_code(done) == "timeOut", done
            assert [e["header"]["name"] for e in events] == [INSERT]
            assert await card_position(c, 2) == "30"
            # The wait is over: the next card is taken by the next command.
            sim.proc.send_signal(signal.SIGUSR1)
            await c.send(READ, 3, timeout=60000)
            await ack(c, 3)
            _, done = await finish(c, 3)
            assert completion_code(done) == "success", done

    run(body())


def test_requested_tracks_are_answered_not_supported(sim_factory, kavrod_factory):
    sim = sim_factory(card="front")
    k = kavrod_factory({"units": [unit(sim.link)]})
    asked = {"track1": True, "track2": True, "track3": False, "chip": True, "security": True,
             "frontImage": True, "fluxInactive": True, "memoryChip": True}

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await c.send(READ, 1, asked)
            await ack(c, 1)
            _, done = await finish(c, 1)
            assert completion_code(done) == "success", done
            p = done["payload"]
            unsupported = {"status": "dataSourceNotSupported"}
            assert p["track1"] == p["track2"] == p["security"] == p["memoryChip"] == unsupported
            assert p["chip"] == [unsupported]
            for absent in ("track3", "frontImage", "fluxInactive", "watermark", "errorCode"):
                assert absent not in p, absent
            assert await card_position(c, 2) == "32"

    run(body())


@pytest.mark.parametrize("name,payload,words", [
    (READ, {"track9": True}, "track9"),
    (READ, {"track1": "yes"}, "true or false"),
    (READ, {"chip": 1}, "true or false"),
    ("Common.Cancel", {"requestIds": []}, "requestIds"),
    ("Common.Cancel", {"requestIds": [0]}, "1 and more"),
    ("Common.Cancel", {"requestIds": [-3]}, "1 and more"),
    ("Common.Cancel", {"requestIds": "1"}, "requestIds"),
    ("Common.Cancel", {"requestIds": [1.5]}, "1 and more"),
    ("Common.Cancel", {"ids": [1]}, "ids"),
])
def test_bad_payloads_are_refused_with_invalid_data(sim_factory, kavrod_factory, name, payload,
                                                    words):
    sim = sim_factory(card="none")
    k = kavrod_factory({"units": [unit(sim.link)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await c.send(name, 1, payload)
            await ack(c, 1)
            events, done = await finish(c, 1)
            assert events == [] and completion_code(done) == "invalidData", done
            desc = done["header"]["errorDescription"]
            assert words in desc

    run(body())


@pytest.mark.parametrize("cancel", [{"requestIds": [1]}, {}, {"requestIds": [7, 1]}])
def test_cancel_ends_a_wait_of_its_own_connection_only(sim_factory, kavrod_factory, cancel):
    sim = sim_factory(card="none")
    k = kavrod_factory({"units": [unit(sim.link)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws, \
                connect(k.url("CardReader1")) as other_ws:
            c, other = Client(ws), Client(other_ws)
            await c.send(READ, 1)
            await ack(c, 1)
            await c.until(lambda m: m["header"]["name"] == INSERT)
            # Another connection's Cancel does not reach it, even by its id.
            for rid, p in ((1, {"requestIds": [1]}), (2, {})):
                await other.send("Common.Cancel", rid, p)
                await ack(other, rid)
                _, done = await finish(other, rid)
                assert completion_code(done) == "commandErrorCode", done
                assert done["payload"]["errorCode"] == "noMatchingRequestIDs"
            await c.send("Common.Cancel", 2, cancel)
            await ack(c, 2)
            done = {}
            while len(done) < 2:
                m = await c.until(lambda m: m["header"]["type"] == "completion")
                done[m["header"]["requestId"]] = completion_code(m)
            assert done == {1: "canceled", 2: "success"}
            # Nothing of the canceled wait comes after its completion, and
            # the card put in now stays at the slot.
            sim.proc.send_signal(signal.SIGUSR1)
            await c.quiet(0.6)
            assert not [m for m in c.messages if m["header"]["name"] == INSERTED]
            assert await card_position(c, 3) == "31"
            await c.send("Common.Cancel", 4, {"requestIds": [1]})
            await ack(c, 4)
            _, m = await finish(c, 4)
            assert completion_code(m) == "commandErrorCode"
            assert m["payload"]["errorCode"] == "noMatchingRequestIDs"

    run(body())


def test_a_wait_leaves_a_shared_line_free_and_cancel_reaches_the_queue(sim_factory,
                                                                        kavrod_factory,
                                                                        tmp_path):
    waiting, working = sim_factory("a", address=0, card="none"), sim_factory("b", address=1)
    bus = Bus(str(tmp_path / "bus"), [waiting, working])
    try:
        k = kavrod_factory({"units": [unit(bus.link, "Left", 0), unit(bus.link, "Right", 1)]})

        async def body():
            async with connect(k.url("Left")) as lws, connect(k.url("Right")) as rws:
                left, right = Client(lws), Client(rws)
                await left.send(READ, 1)
                await ack(left, 1)
                await left.until(lambda m: m["header"]["name"] == INSERT)
                # Left's next command waits its turn behind the wait.
                await left.send("Kavro.QueryState", 2)
                await ack(left, 2)
                # The other unit of the line is served meanwhile.
                for rid in range(10, 16):
                    p = await right.call("Kavro.QueryState", rid)
                    assert p.code == "success", p
                assert not [m for m in left.messages if m["header"]["type"] == "completion"]
                await left.send("Common.Cancel", 3, {"requestIds": [2]})
                await ack(left, 3)
                done = {}
                while len(done) < 2:
                    m = await left.until(lambda m: m["header"]["type"] == "completion")
                    done[m["header"]["requestId"]] = completion_code(m)
                assert done == {2: "canceled", 3: "success"}
                # The wait itself goes on and takes the card put in.
                waiting.proc.send_signal(signal.SIGUSR1)
                events, m = await finish(left, 1)
                assert completion_code(m) == "success", m
                assert [e["header"]["name"] for e in events] == [INSERTED]
                assert await card_position(left, 4) == "32"

        run(body())
    finally:
        bus.close()


def test_sigterm_during_a_wait_completes_it_canceled(sim_factory, kavrod_factory):
    sim = sim_factory(card="none")
    k = kavrod_factory({"units": [unit(sim.link)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await c.send(READ, 1)
            await ack(c, 1)
            await c.until(lambda m: m["header"]["name"] == INSERT)
            await c.send("Kavro.QueryState", 2)  # queued behind the wait
            await ack(c, 2)
            k.proc.send_signal(signal.SIGTERM)
            done = {}
            while len(done) < 2:
                m = await c.until(lambda m: m["header"]["type"] == "completion")
                done[m["header"]["requestId"]] = completion_code(m)
            assert done == {1: "canceled", 2: "canceled"}
            with pytest.raises(Exception):
                await c.until(lambda m: False, 5)  # then the service closes the connection

    run(body())
    assert k.proc.wait(timeout=10) == 0
    k.wait_log(lambda e: e.get("msg") == "stopped")


def test_capabilities_list_the_card_messages(sim_factory, kavrod_factory):
    k = kavrod_factory({"units": [unit(sim_factory().link)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            caps = await Client(ws).call("Common.Capabilities", 1)
            by_name = {i["name"]: i for i in caps["interfaces"]}
            assert READ in by_name["CardReader"]["commands"]
            assert "Common.Cancel" in by_name["Common"]["commands"]
            assert set(by_name["CardReader"]["events"]) >= {INSERT, INSERTED}

    run(body())


def test_a_client_gone_mid_wait_frees_the_unit(sim_factory, kavrod_factory):
    sim = sim_factory(card="none")
    k = kavrod_factory({"units": [unit(sim.link)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await c.send(READ, 1)
            await ack(c, 1)
            await c.until(lambda m: m["header"]["name"] == INSERT)
        # Nobody hears of a card now: the wait ends, and the unit serves
        # the next client instead of holding its commands behind it.
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            p = await c.call("Kavro.QueryState", 1, wait=30)
            assert p.code == "success", p
            sim.proc.send_signal(signal.SIGUSR1)
            await c.quiet(0.6)
            assert await card_position(c, 2) == "31"  # still at the slot

    run(body())
