"""kavrod as seen by a client that knows only XFS4IoT 2023-2: discovery,
the card flows a standard application runs, and the error paths. Every message
the service sends is checked against the header schema and its payload
against the fragment for its name and type (schemas/, each with its source);
a message with no standard shape fails the test that received it."""

import asyncio
import json
import pathlib
import signal
import time
import urllib.parse

import pytest
from jsonschema import Draft202012Validator

from conftest import connect, run

SCHEMAS = pathlib.Path(__file__).resolve().parent / "schemas"
WAIT = 30  # seconds for anything the service or the unit does; never a measure of speed
VERSION = "2.0"  # the release's message version, as every header of ours says


def _validator(doc, key):
    return Draft202012Validator({"$schema": doc["$schema"], "$defs": doc["$defs"],
                                 "$ref": "#/$defs/" + urllib.parse.quote(key)})


def _load():
    envelope, fragments = None, {}
    for path in sorted(SCHEMAS.glob("*.json")):
        doc = json.loads(path.read_text())
        Draft202012Validator.check_schema(doc)
        if path.name == "header.json":
            envelope = _validator(doc, "envelope")
        for key in doc["$defs"]:
            if " " in key:  # "Interface.Message type": one message's payload
                fragments[key] = _validator(doc, key)
    return envelope, fragments


ENVELOPE, FRAGMENTS = _load()


def problems(message):
    """What makes a message not the standard's: header and envelope first,
    then the payload against the fragment for its name and type."""
    out = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
           for e in ENVELOPE.iter_errors(message)]
    if out:
        return out
    h = message["header"]
    if h["type"] == "acknowledge":
        return []
    key = f"{h['name']} {h['type']}"
    if key not in FRAGMENTS:
        if h["type"] == "completion" and h["completionCode"] != "success":
            return []  # a command the service does not have, refused: nothing to check
        return [f"no standard message {h['name']!r} of type {h['type']!r}"]
    return [f"payload/{'/'.join(map(str, e.absolute_path))}: {e.message}"
            for e in FRAGMENTS[key].iter_errors(message.get("payload"))]


def is_(m, kind, name=None, rid=None):
    h = m["header"]
    return (h["type"] == kind and (name is None or h.get("name") == name)
            and (rid is None or h.get("requestId") == rid))


class Reply:
    def __init__(self, completion, events):
        self.header = completion["header"]
        self.code = self.header["completionCode"]
        self.payload = completion.get("payload") or {}
        self.events = events  # the command's execution events, in order

    def event_names(self):
        return [e["header"]["name"] for e in self.events]


class StdClient:
    """One connection to a service; every message received is checked and
    kept, in order, in `seen`."""

    def __init__(self, ws):
        self.ws = ws
        self.seen = []
        self._next = 0

    def rid(self):
        self._next += 1
        return self._next

    def mark(self):
        return len(self.seen)

    async def _recv(self, deadline):
        text = await asyncio.wait_for(self.ws.recv(), max(0.01, deadline - time.monotonic()))
        m = json.loads(text)
        bad = problems(m)
        assert not bad, "not the standard's shape:\n  %s\n%s" % (text, "\n".join(bad))
        self.seen.append(m)
        return m

    async def wait_for(self, predicate, since=0, timeout=WAIT):
        """The first message since `since` that matches, receiving more as needed."""
        for m in self.seen[since:]:
            if predicate(m):
                return m
        deadline = time.monotonic() + timeout
        while True:
            m = await self._recv(deadline)
            if predicate(m):
                return m

    async def send(self, name, rid, payload=None, timeout=None, standard=True):
        """Sends a command; one that should be the standard's is checked
        against its fragment first, so that the flows ask nothing else."""
        header = {"type": "command", "name": name, "requestId": rid, "version": VERSION}
        if timeout is not None:
            header["timeout"] = timeout
        message = {"header": header, "payload": {} if payload is None else payload}
        if standard:
            assert not problems(message), (message, problems(message))
        await self.ws.send(json.dumps(message))

    async def accepted(self, name, payload=None, timeout=None, standard=True):
        """Sends a command and checks that it was taken; returns its id and
        where its messages start in `seen`."""
        rid = self.rid()
        start = self.mark()
        await self.send(name, rid, payload, timeout, standard)
        ack = await self.wait_for(lambda m: is_(m, "acknowledge", rid=rid), start)
        assert ack["header"].get("status") is None, ack
        assert ack["header"]["name"] == name, ack
        return rid, start

    async def completion(self, rid, start):
        done = await self.wait_for(lambda m: is_(m, "completion", rid=rid), start)
        events = [m for m in self.seen[start:] if is_(m, "event", rid=rid)]
        return Reply(done, events)

    async def call(self, name, payload=None, timeout=None, standard=True):
        rid, start = await self.accepted(name, payload, timeout, standard)
        return await self.completion(rid, start)

    async def ok(self, name, payload=None, timeout=None):
        r = await self.call(name, payload, timeout)
        assert r.code == "success", (name, payload, r.header, r.payload)
        return r

    async def media(self):
        return (await self.ok("Common.Status")).payload["cardReader"]["media"]

    async def until_online(self):
        deadline = time.monotonic() + WAIT
        while True:
            status = (await self.ok("Common.Status")).payload
            if status["common"]["device"] == "online":
                return status
            assert time.monotonic() < deadline, status
            await asyncio.sleep(0.2)


class Target:
    """The unit under test: kavrod's embedded simulated unit (kavrod with no
    configuration), or a configured unit on a kavro-sim process, which a
    person can hand a card (SIGUSR1) and take it from the slot (SIGUSR2)."""

    def __init__(self, kavrod, sim=None):
        self.kavrod = kavrod
        self.sim = sim

    def insert_card(self):
        self.sim.proc.send_signal(signal.SIGUSR1)

    def take_card(self):
        self.sim.proc.send_signal(signal.SIGUSR2)

    async def service_uri(self):
        async with connect(self.kavrod.url()) as ws:
            r = await StdClient(ws).ok("ServicePublisher.GetServices")
        (service,) = r.payload["services"]
        return service["serviceURI"]


@pytest.fixture
def target(sim_factory, kavrod_factory):
    def make(kind, card="front", faults=()):
        if kind == "embedded":
            assert card == "front" and not faults, "the embedded unit starts with a card at the slot"
            return Target(kavrod_factory())
        sim = sim_factory(card=card, faults=faults)
        unit = {"name": "CardReader1", "port": sim.link, "pollMs": 200, "profile": "kavro-sim"}
        return Target(kavrod_factory({"units": [unit]}), sim)

    return make


def session(t, body):
    async def main():
        async with connect(await t.service_uri()) as ws:
            c = StdClient(ws)
            await c.until_online()
            await body(c)

    run(main())


async def retain_unit(c):
    """The retain storage unit that Storage.GetStorage names, and its count."""
    storage = (await c.ok("Storage.GetStorage")).payload["storage"]
    retain = [(uid, u) for uid, u in storage.items()
              if u["card"]["capabilities"]["type"] == "retain"]
    assert retain, storage
    uid, unit = retain[0]
    assert unit["status"] == "ok", unit
    return uid, unit["card"]["status"]["count"]


async def empty_slot(c):
    """Takes the card at the slot in and retains it: a unit with no card."""
    await c.ok("CardReader.ReadRawData")
    uid, _ = await retain_unit(c)
    await c.ok("CardReader.Move", {"from": "transport", "to": uid})
    assert await c.media() == "notPresent"


BOTH = pytest.mark.parametrize("kind", ["embedded", "kavro-sim"])

# ---------------------------------------------------------------------------
# The fragments themselves: each known fault of a service is refused.

GOOD_STATUS = {"common": {"device": "online"}, "cardReader": {"media": "present"}}


def completion(name, payload, code="success", rid=1):
    return {"header": {"type": "completion", "name": name, "requestId": rid, "version": "2.0",
                       "completionCode": code}, "payload": payload}


def command(name, payload):
    return {"header": {"type": "command", "name": name, "requestId": 1, "version": "2.0"},
            "payload": payload}


FRAGMENT_CASES = [
    # (why, message, standard?)
    ("a Move with the standard's defaults", command("CardReader.Move", {}), True),
    ("a command with a negative timeout",
     dict(command("Common.Status", {}), header={"type": "command", "name": "Common.Status",
                                                "requestId": 1, "version": "2.0",
                                                "timeout": -1}), False),
    ("a standard Status completion", completion("Common.Status", GOOD_STATUS), True),
    ("completion code only in the payload, as before 2023-1",
     {"header": {"type": "completion", "name": "Common.Status", "requestId": 1, "version": "2.0"},
      "payload": dict(GOOD_STATUS, completionCode="success")}, False),
    ("a copy of the completion code left in the payload",
     completion("Common.Status", dict(GOOD_STATUS, completionCode="success")), False),
    ("a completion code outside the enum", completion("Common.Status", GOOD_STATUS, "ok"), False),
    ("a refused acknowledge whose id could not be read",
     {"header": {"type": "acknowledge", "name": None, "requestId": None, "version": "2.0",
                 "status": "invalidMessage"}}, True),
    ("an accepted acknowledge without its requestId",
     {"header": {"type": "acknowledge", "name": "Common.Status", "version": "2.0"}}, False),
    ("acknowledge status ok, which 2023-2 does not have",
     {"header": {"type": "acknowledge", "name": "Common.Status", "requestId": 1,
                 "version": "2.0", "status": "ok"}}, False),
    ("a version that is not major.minor", dict(completion("Common.Status", GOOD_STATUS),
                                               header={"type": "completion", "version": "2",
                                                       "name": "Common.Status", "requestId": 1,
                                                       "completionCode": "success"}), False),
    ("a vendor's extra section in a payload",
     completion("Common.Status", dict(GOOD_STATUS, acme={"state": "313130"})), True),
    ("a vendor interface name in the capabilities",
     completion("Common.Capabilities", {"common": {}, "interfaces": [
         {"name": "Acme", "commands": {"Acme.Go": {"versions": ["2.0"]}}}]}), False),
    ("media notSupported, which 2023-2 says as null",
     completion("Common.Status", {"common": {"device": "online"},
                                  "cardReader": {"media": "notSupported"}}), False),
    ("a track status ok, which 2023-2 does not have",
     completion("CardReader.ReadRawData", {"track2": {"status": "ok", "data": "MTIz"}}), False),
    ("an unsolicited event with a requestId",
     {"header": {"type": "unsolicited", "name": "CardReader.MediaRemovedEvent",
                 "requestId": 3, "version": "2.0"}}, False),
    ("a status change sent as an execution event",
     {"header": {"type": "event", "name": "Common.StatusChangedEvent", "requestId": 3,
                 "version": "2.0"}, "payload": GOOD_STATUS}, False),
    ("a storage change keyed by something that is not a unit id",
     {"header": {"type": "unsolicited", "name": "Storage.StorageChangedEvent",
                 "version": "2.0"}, "payload": {"bin": {"card": {"status": {"count": 1}}}}},
     False),
]


@pytest.mark.parametrize("why,message,standard", FRAGMENT_CASES,
                         ids=[c[0] for c in FRAGMENT_CASES])
def test_fragments_tell_standard_from_not(why, message, standard):
    assert (problems(message) == []) == standard, problems(message)


# ---------------------------------------------------------------------------
# Discovery


@BOTH
def test_discovery_finds_a_standard_motor_reader_with_storage(target, kind):
    t = target(kind)

    async def body(c):
        caps = (await c.ok("Common.Capabilities")).payload
        interfaces = {i["name"]: i for i in caps["interfaces"]}
        assert {"Common", "CardReader", "Storage"} <= set(interfaces), list(interfaces)
        for name, i in interfaces.items():  # each interface lists its own messages
            for message in list(i.get("commands") or {}) + list(i.get("events") or {}):
                assert message.split(".")[0] == name, (name, message)
        for name, messages in [
                ("Common", ["Common.Status", "Common.Capabilities", "Common.SetVersions",
                            "Common.Cancel"]),
                ("CardReader", ["CardReader.ReadRawData", "CardReader.Move",
                                "CardReader.Reset"]),
                ("Storage", ["Storage.GetStorage"])]:
            assert set(messages) <= set(interfaces[name]["commands"]), (name, interfaces[name])
        for name, events in [
                ("Common", ["Common.StatusChangedEvent"]),
                ("CardReader", ["CardReader.MediaInsertedEvent", "CardReader.InsertCardEvent",
                                "CardReader.MediaRemovedEvent"]),
                ("Storage", ["Storage.StorageChangedEvent"])]:
            assert set(events) <= set(interfaces[name]["events"] or {}), (name, interfaces[name])
        assert caps["cardReader"]["type"] == "motor"
        assert caps["cardReader"]["cardTakenSensor"] is True
        assert caps["cardReader"]["positions"]["exit"] is True

        uid, count = await retain_unit(c)
        assert isinstance(count, int) and count >= 0, (uid, count)
        assert await c.media() == "entering"  # the card waits at the slot

    session(t, body)


def test_status_not_yet_known_is_starting(target):
    """Until the unit has first answered, its device status is starting."""
    t = target("kavro-sim", faults=["ack-delay=6000"])  # the first exchange answers late

    async def main():
        async with connect(await t.service_uri()) as ws:
            c = StdClient(ws)
            status = (await c.ok("Common.Status")).payload
            assert status["common"]["device"] == "starting", status
            await c.until_online()

    run(main())


# ---------------------------------------------------------------------------
# Error paths

REFUSED = [
    # (text, acknowledge status)
    ("not json", "invalidMessage"),
    ('{"payload": {}}', "invalidMessage"),
    ('{"header": {"type": "command", "name": "Common.Status"', "invalidMessage"),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": "5",'
     ' "version": "2.0"}, "payload": {}}', "invalidRequestID"),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": 1.5,'
     ' "version": "2.0"}, "payload": {}}', "invalidRequestID"),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": 0,'
     ' "version": "2.0"}, "payload": {}}', "invalidRequestID"),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": -6,'
     ' "version": "2.0"}, "payload": {}}', "invalidRequestID"),
]


def test_refused_messages_get_one_acknowledge_and_nothing_else(target):
    t = target("embedded")

    async def body(c):
        first = c.mark()
        for text, status in REFUSED:
            start = c.mark()
            await c.ws.send(text)
            ack = await c.wait_for(lambda m: is_(m, "acknowledge"), start)
            assert ack["header"]["status"] == status, (text, ack)
        # Still served, and no refused message was answered twice or completed:
        # what came back is one acknowledge each, then the Status's two.
        await c.ok("Common.Status")
        answered = [m["header"] for m in c.seen[first:]
                    if m["header"]["type"] in ("acknowledge", "completion")]
        assert [h["type"] for h in answered] == ["acknowledge"] * (len(REFUSED) + 1) + [
            "completion"], answered
        assert all(h.get("status") for h in answered[:len(REFUSED)]), answered

    session(t, body)


INVALID_DATA = [
    ("CardReader.Reset", {"to": "sideways"}),
    ("CardReader.Reset", {"storageId": "bin 1"}),
    ("CardReader.Move", {"to": "nowhere"}),
    ("CardReader.Move", {"from": 1, "to": "exit"}),
    ("CardReader.ReadRawData", {"track2": "yes"}),
    ("Common.Cancel", {"requestIds": "all"}),
    ("Common.Cancel", {"requestIds": [0]}),
    ("Common.SetVersions", {"commands": {"Common.Status": "two"}}),
]


@pytest.mark.parametrize("name,payload", INVALID_DATA,
                         ids=[f"{n} {json.dumps(p)}" for n, p in INVALID_DATA])
def test_the_invalid_data_cases_are_outside_the_fragments(name, payload):
    assert problems(command(name, payload)), (name, payload)


def test_values_outside_the_standard_are_invalid_data(target):
    """Each is taken (acknowledged) and completes invalidData, and nothing
    moves: the card still waits at the slot."""
    t = target("embedded")

    async def body(c):
        for name, payload in INVALID_DATA:
            r = await c.call(name, payload, standard=False)
            assert r.code == "invalidData", (name, payload, r.header)
            assert r.events == [], (name, payload, r.events)
        assert await c.media() == "entering"

    session(t, body)


def test_commands_the_service_does_not_offer_are_unsupported(target):
    t = target("embedded")

    async def body(c):
        caps = (await c.ok("Common.Capabilities")).payload
        offered = {n for i in caps["interfaces"] for n in (i.get("commands") or {})}
        for name in ["CardReader.ChipIO", "Printer.PrintRaw", "Acme.Unknown"]:
            assert name not in offered
            r = await c.call(name, {}, standard=False)
            assert r.code == "unsupportedCommand", (name, r.header)

    session(t, body)


# ---------------------------------------------------------------------------
# The card flows


@BOTH
def test_read_raw_data_takes_the_card_at_the_slot(target, kind):
    t = target(kind)

    async def body(c):
        r = await c.ok("CardReader.ReadRawData")
        assert "CardReader.MediaInsertedEvent" in r.event_names(), r.events
        for track in ("track1", "track2", "track3"):  # nothing asked, nothing read
            assert r.payload.get(track) is None, r.payload
        assert await c.media() == "present"

    session(t, body)


def test_tracks_the_unit_cannot_read_say_so(target):
    t = target("embedded")

    async def body(c):
        caps = (await c.ok("Common.Capabilities")).payload["cardReader"]
        tracks = ["track1", "track2", "track3"]
        assert not any((caps.get("readTracks") or {}).get(k) for k in tracks), caps
        r = await c.ok("CardReader.ReadRawData", {k: True for k in tracks})
        for k in tracks:
            assert r.payload[k]["status"] == "dataSourceNotSupported", r.payload
            assert r.payload[k].get("data") is None, r.payload
        assert await c.media() == "present"

    session(t, body)


def test_a_person_inserts_a_card_while_the_unit_waits(target):
    t = target("kavro-sim", card="none")

    async def body(c):
        assert await c.media() == "notPresent"
        rid, start = await c.accepted("CardReader.ReadRawData")
        await c.wait_for(lambda m: is_(m, "event", "CardReader.InsertCardEvent", rid), start)
        t.insert_card()
        r = await c.completion(rid, start)
        assert r.code == "success", (r.header, r.payload)
        names = r.event_names()
        assert "CardReader.MediaInsertedEvent" in names, names
        assert names.index("CardReader.InsertCardEvent") < names.index(
            "CardReader.MediaInsertedEvent"), names
        assert await c.media() == "present"

    session(t, body)


@pytest.mark.parametrize("move", [{"from": "transport", "to": "exit"}, {}],
                         ids=["explicit", "defaults"])
def test_eject_to_exit_and_the_card_is_taken(target, move):
    """Move with no payload is transport to exit, the standard's defaults."""
    t = target("kavro-sim")

    async def body(c):
        await c.ok("CardReader.ReadRawData")
        await c.ok("CardReader.Move", move)
        assert await c.media() == "entering"
        start = c.mark()
        t.take_card()
        await c.wait_for(lambda m: is_(m, "unsolicited", "CardReader.MediaRemovedEvent"), start)
        assert await c.media() == "notPresent"

    session(t, body)


@BOTH
def test_retain_into_the_unit_storage_names(target, kind):
    t = target(kind)

    async def body(c):
        await c.ok("CardReader.ReadRawData")
        uid, before = await retain_unit(c)
        start = c.mark()
        await c.ok("CardReader.Move", {"from": "transport", "to": uid})

        def counted(m):
            unit = m["payload"].get(uid) if is_(m, "unsolicited",
                                                "Storage.StorageChangedEvent") else None
            return unit is not None and unit["card"]["status"]["count"] == before + 1

        await c.wait_for(counted, start)
        assert await retain_unit(c) == (uid, before + 1)
        assert await c.media() == "notPresent"

    session(t, body)


def test_reset_reports_the_card_it_finds(target):
    t = target("kavro-sim", card="inside")

    async def body(c):
        start = c.mark()
        await c.ok("CardReader.Reset", {"to": "currentPosition"})
        found = await c.wait_for(
            lambda m: is_(m, "unsolicited", "CardReader.MediaDetectedEvent"), start)
        assert found["payload"]["position"] == "transport", found
        assert await c.media() == "present"

    session(t, body)


# ---------------------------------------------------------------------------
# Waits: cancel and time-out


async def start_empty(c, t):
    if t.sim is None:
        await empty_slot(c)
    assert await c.media() == "notPresent"


@BOTH
def test_cancel_ends_a_waiting_read(target, kind):
    t = target(kind) if kind == "embedded" else target(kind, card="none")

    async def body(c):
        await start_empty(c, t)
        wait, start = await c.accepted("CardReader.ReadRawData", timeout=0)
        cancel, _ = await c.accepted("Common.Cancel", {"requestIds": [wait]})
        assert (await c.completion(wait, start)).code == "canceled"
        assert (await c.completion(cancel, start)).code == "success"

        # The same id again: nothing of this connection is waiting on it.
        r = await c.call("Common.Cancel", {"requestIds": [wait]})
        assert r.code == "commandErrorCode", r.header
        assert r.payload["errorCode"] == "noMatchingRequestIDs", r.payload

        # A pending id may not be reused; Cancel without ids ends every wait.
        wait, start = await c.accepted("CardReader.ReadRawData", timeout=0)
        await c.send("Common.Status", wait)
        again = await c.wait_for(lambda m: is_(m, "acknowledge", rid=wait)
                                 and m["header"].get("status") is not None, start)
        assert again["header"]["status"] == "invalidRequestID", again
        await c.ok("Common.Cancel")
        r = await c.completion(wait, start)
        assert r.code == "canceled" and r.header["name"] == "CardReader.ReadRawData", r.header
        assert await c.media() == "notPresent"

    session(t, body)


@BOTH
def test_read_without_a_card_times_out(target, kind):
    t = target(kind) if kind == "embedded" else target(kind, card="none")

    async def body(c):
        await start_empty(c, t)
        began = time.monotonic()
        r = await c.call("CardReader.ReadRawData", timeout=1500)
        assert r.code == "timeOut", r.header
        assert time.monotonic() - began >= 1.5  # not before the header's timeout
        assert await c.media() == "notPresent"

    session(t, body)


# ---------------------------------------------------------------------------
# Versions


def test_set_versions_then_answers_in_the_negotiated_version(target):
    t = target("embedded")

    async def body(c):
        caps = (await c.ok("Common.Capabilities")).payload
        common = next(i for i in caps["interfaces"] if i["name"] == "Common")
        listed = common["commands"]["Common.Status"]["versions"]
        major = int(listed[-1].split(".")[0])
        r = await c.ok("Common.SetVersions", {"commands": {"Common.Status": major},
                                              "events": {"Common.StatusChangedEvent": major}})
        assert r.payload == {}, r.payload
        status = await c.ok("Common.Status")
        assert status.header["version"].split(".")[0] == str(major), status.header
        assert status.header["version"] in listed, (status.header, listed)

        # A major version the service does not list changes nothing.
        unknown = max(int(v.split(".")[0]) for v in listed) + 1
        r = await c.call("Common.SetVersions", {"commands": {"Common.Status": unknown}})
        assert r.code == "unsupportedData", r.header
        assert (await c.ok("Common.Status")).header["version"] in listed

    session(t, body)
