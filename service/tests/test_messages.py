"""The message envelope and every message a unit service and the publisher
take, against a kavro-sim process."""

import asyncio
import json

import pytest

from conftest import Client, catalogue, command, connect, run


def one_unit(sim, **unit):
    u = {"name": "CardReader1", "port": sim.link, "pollMs": 0, "profile": "kavro-sim"}
    u.update(unit)
    return {"units": [u]}


def test_default_configuration_serves_the_builtin_unit(kavrod_factory):
    k = kavrod_factory()

    async def body():
        async with connect(k.url()) as ws:
            c = Client(ws)
            p = await c.call("ServicePublisher.GetServices", 1)
            assert p.code == "success"
            assert p["vendorName"]
            assert p["services"] == [{"serviceURI": k.url("CardReader1")}]
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            p = await c.call("Kavro.QueryState", 1)
            assert p.code == "success" and p["resultName"] == "KV_OK"
            assert len(p["data"]) == 12
            s = await c.call("Common.Status", 2)
            assert s["common"]["device"] == "online"
            assert s["cardReader"]["media"] in ("present", "notPresent", "entering", "jammed")

    run(body())


def test_publisher_refuses_unit_commands(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))

    async def body():
        async with connect(k.url()) as ws:
            p = await Client(ws).call("Common.Status", 7)
            assert p.code == "unsupportedCommand"
            assert p.description

    run(body())


def test_status_capabilities_and_reset(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))
    names = ["Kavro." + c["export"].removeprefix("Kavro_") for c in catalogue()["commands"]]

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            caps = await c.call("Common.Capabilities", 1)
            assert caps.code == "success"
            assert caps["cardReader"]["type"] == "motor"
            assert caps["common"]["deviceInformation"] == []  # no reset yet
            listed = {}
            for i in caps["interfaces"]:
                listed.update(i["commands"])
            listed.update({v["message"]: v for v in caps["kavro"]["commands"]})
            for n in names + ["Common.Status", "Common.Capabilities", "CardReader.Reset",
                              "CardReader.Move"]:
                assert n in listed, n
            common = next(i for i in caps["interfaces"] if i["name"] == "Common")
            assert "Common.StatusChangedEvent" in common["events"]

            reset = await c.call("CardReader.Reset", 2)
            assert reset.code == "success"
            assert reset["trace"] and reset["trace"][0].startswith("TX:")
            caps = await c.call("Common.Capabilities", 3)
            (info,) = caps["common"]["deviceInformation"]
            assert info["modelName"].startswith("KAVRO-SIM")

            # Up: idle, or reading the state the reset left (read at once).
            status = await c.call("Common.Status", 4)
            assert status["common"]["device"] in ("online", "deviceBusy")
            assert status["kavro"]["state"] is not None

            # A reset to a place the standard does not name.
            p = await c.call("CardReader.Reset", 5, {"to": "front"})
            assert p.code == "invalidData"

    run(body())


def test_move_maps_to_the_unit_commands(sim_factory, kavrod_factory):
    """Each target's command goes on the line, seen in the trace and in the
    state the simulated unit then reports."""
    k = kavrod_factory(one_unit(sim_factory(card="inside")))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            media = []
            for rid, (to, letters) in enumerate(
                    [("exit", "44 43 30"), ("transport", "43 50 30"), ("unit1", "43 50 31")]):
                p = await c.call("CardReader.Move", 10 + rid, {"from": "transport", "to": to}
                                 if to != "transport" else {"to": to})
                assert p.code == "success", p
                sent = [l for l in p["trace"] if l.startswith("TX: 02 ")]
                assert letters in sent[-1], (to, p["trace"])
                await c.call("Kavro.QueryState", 20 + rid)
                media.append((await c.call("Common.Status", 30 + rid))["cardReader"]["media"])
            assert media == ["entering", "present", "notPresent"]

            bad = [
                ({"to": "unit2"}, "invalidData"),
                ({"to": "nowhere"}, "invalidData"),
                ({"from": "unit1", "to": "exit"}, "invalidData"),
                ({"from": "moon", "to": "exit"}, "invalidData"),
                ({"to": 5}, "invalidData"),
                ({"to": "exit", "speed": 3}, "invalidData"),
            ]
            for rid, (payload, code) in enumerate(bad):
                p = await c.call("CardReader.Move", 100 + rid, payload)
                assert p.code == code, (payload, p)
                assert p.description
                assert "trace" not in p  # nothing reached the line

    run(body())


def kavro_payload(cmd):
    """A payload each catalogued command takes and the unit accepts."""
    return {"fixed": {}, "byte": {"param": 1}, "rate": {"baud": 9600},
            "new-address": {"newAddress": 0},
            "init-bytes": {"address": 0, "param1": 0x30, "param2": 0x30}}[cmd["param"]]


def test_every_catalogued_command(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))
    cat = catalogue()
    names = {r["code"]: r["name"] for r in cat["results"]}

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            for rid, cmd in enumerate(cat["commands"], 1):
                name = "Kavro." + cmd["export"].removeprefix("Kavro_")
                p = await c.call(name, rid, kavro_payload(cmd))
                assert p.code in ("success", "commandErrorCode"), (name, p)
                assert p["resultName"] == names.get(p["result"], p["resultName"])
                assert p["name"] == p["resultName"], p
                # Data only from a command that hands some back: "" when it failed.
                if cmd["dataSize"]:
                    assert len(p["data"]) == 2 * (cmd["dataSize"] if p["result"] == 0 else 0)
                else:
                    assert "data" not in p, (name, p)
                assert p["trace"] and all(isinstance(l, str) for l in p["trace"])
                letters = " ".join(f"{ord(ch):02X}" for ch in cmd["letters"])
                assert letters in p["trace"][0], (name, p["trace"])

    run(body())


def test_kavro_payload_errors(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))
    cases = [
        ("Kavro.SetAutoEjectTime", {}, "invalidData"),
        ("Kavro.SetAutoEjectTime", {"param": 256}, "invalidData"),
        ("Kavro.SetAutoEjectTime", {"param": -1}, "invalidData"),
        # A string is a typed byte: a decimal number is not one.
        ("Kavro.SetAutoEjectTime", {"param": "49"}, "invalidData"),
        ("Kavro.SetAutoEjectTime", {"param": ""}, "invalidData"),
        ("Kavro.SetAutoEjectTime", {"param": "0x100"}, "invalidData"),
        ("Kavro.SetAutoEjectTime", {"param": True}, "invalidData"),
        ("Kavro.SetAutoEjectTime", {"param": None}, "invalidData"),
        ("Kavro.MacInit", {"param1": "0x30", "param2": "00"}, "invalidData"),
        # Addresses and rates are integers.
        ("Kavro.SetBaud", {"baud": "9600"}, "invalidData"),
        ("Kavro.SetMacAddr", {"newAddress": "1"}, "invalidData"),
        ("Kavro.SetAutoEjectTime", {"param": 1.5}, "invalidData"),
        ("Kavro.SetAutoEjectTime", {"param": 5, "extra": 1}, "invalidData"),
        ("Kavro.SetBaud", {"baud": 9601}, "invalidData"),
        ("Kavro.SetBaud", {"baud": 2 ** 40}, "invalidData"),
        ("Kavro.SetMacAddr", {"newAddress": 16}, "invalidData"),
        ("Kavro.QueryState", {"param": 1}, "invalidData"),
        ("Kavro.NoSuchThing", {}, "unsupportedCommand"),
        ("CardReader.ChipIO", {}, "unsupportedCommand"),
        ("CardReader.ReadRawData", {"track1": 1}, "invalidData"),
    ]

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            for rid, (name, payload, code) in enumerate(cases, 1):
                p = await c.call(name, rid, payload)
                assert p.code == code, (name, payload, p)
                assert p.description
            # The line is still in order afterwards.
            assert (await c.call("Kavro.QueryState", 99)).code == "success"

    run(body())


BAD_MESSAGES = [
    # (text, status, echoed requestId)
    ("not json", "invalidMessage", None),
    ("[1,2]", "invalidMessage", None),
    ('{"payload": {}}', "invalidMessage", None),
    ('{"header": 5}', "invalidMessage", None),
    ('{"header": {"name": "Common.Status", "requestId": 1}}', "invalidMessage", 1),
    ('{"header": {"type": "event", "name": "Common.Status", "requestId": 2}}',
     "invalidMessage", 2),
    ('{"header": {"type": "command", "requestId": 3}}', "invalidMessage", 3),
    ('{"header": {"type": "command", "name": 7, "requestId": 4}}', "invalidMessage", 4),
    # A request id that is missing or not a positive integer: the message
    # was read, its id is what is refused.
    ('{"header": {"type": "command", "name": "Common.Status"}}', "invalidRequestID", None),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": null}}',
     "invalidRequestID", None),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": "5"}}',
     "invalidRequestID", None),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": 5.5}}',
     "invalidRequestID", None),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": true}}',
     "invalidRequestID", None),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": {"n": 5}}}',
     "invalidRequestID", None),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": -6}}',
     "invalidRequestID", -6),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": 0}}',
     "invalidRequestID", 0),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": 8, "timeout": -1}}',
     "invalidMessage", 8),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": 9, "timeout": "x"}}',
     "invalidMessage", 9),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": 10}, "payload": []}',
     "invalidMessage", 10),
    ('{"header": {"type": "command", "name": "Common.Status", "requestId": 11, "version": 2}}',
     "invalidMessage", 11),
    ("[" * 100 + "]" * 100, "invalidMessage", None),
]


def test_bad_messages_get_one_error_acknowledge(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            for text, status, rid in BAD_MESSAGES:
                await ws.send(text)
                m = await c.reply()
                h = m["header"]
                assert h["type"] == "acknowledge" and h["status"] == status, (text, m)
                assert h["requestId"] == rid, (text, m)
                assert h["errorDescription"]
            await ws.send(b"\x01\x02")  # binary frames are not messages
            assert (await c.reply())["header"]["status"] == "invalidMessage"
            await c.quiet()
            # Still served afterwards.
            assert (await c.call("Common.Status", 1)).code == "success"

    run(body())


def test_pending_request_id_is_refused(sim_factory, kavrod_factory):
    sim = sim_factory(faults=["none", "ack-delay=600"])  # the second exchange is slow
    k = kavrod_factory(one_unit(sim))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await c.call("Common.Status", 1)
            await asyncio.sleep(0.2)  # the probe after the open is done
            # Status events (the probe's) may come in between: skip them.
            def for5(m):
                return m["header"].get("requestId") == 5

            await c.send("Kavro.QueryState", 5)
            assert (await c.until(for5))["header"]["status"] is None
            await c.send("Kavro.QueryState", 5)
            m = await c.until(for5)
            assert m["header"]["type"] == "acknowledge"
            assert m["header"]["status"] == "invalidRequestID"
            done = await c.until(for5)
            assert done["header"]["type"] == "completion" and done["header"]["requestId"] == 5
            await c.quiet()  # exactly one completion for 5
            # Once complete, the id may be used again.
            assert (await c.call("Kavro.QueryState", 5)).code == "success"

    run(body())


def test_oversized_message_closes_the_connection(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            await ws.send(json.dumps({"header": {}, "pad": "x" * 70000}))
            with pytest.raises(Exception):
                while True:
                    await asyncio.wait_for(ws.recv(), 5)
            assert ws.close_code == 1009
        async with connect(k.url("CardReader1")) as ws:
            assert (await Client(ws).call("Common.Status", 1)).code == "success"

    run(body())


def test_unknown_service_is_not_found(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))

    async def body():
        with pytest.raises(Exception) as e:
            async with connect(k.url("CardReader9")):
                pass
        assert "404" in str(e.value)

    run(body())


def test_unit_faults_map_to_completion_codes(sim_factory, kavrod_factory):
    """What the unit does wrong, as the completion and the device status
    report it."""
    cases = [
        # (fault of the exchange, completionCode, result name, device afterwards)
        ("negative=0x45", "commandErrorCode", None, "online"),
        ("bad-bcc", "hardwareError", "KV_ERR_BCC", "hardwareError"),
        ("none", "success", "KV_OK", "online"),
        ("nak", "hardwareError", "KV_ERR_PROTOCOL", "offline"),
        ("none", "success", "KV_OK", "online"),
        ("echo=Z", "hardwareError", "KV_ERR_PROTOCOL", "offline"),
        ("none", "success", "KV_OK", "online"),
    ]
    sim = sim_factory(faults=["none"] + [f for f, *_ in cases])
    k = kavrod_factory(one_unit(sim))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await asyncio.sleep(0.2)  # the probe after the open takes "none"
            for rid, (fault, code, result, device) in enumerate(cases, 1):
                p = await c.call("Kavro.QueryState", rid)
                assert p.code == code, (fault, p)
                if result:
                    assert p["resultName"] == result, (fault, p)
                assert p["trace"], fault
                if code != "success":
                    assert p.description, fault
                s = await c.call("Common.Status", 100 + rid)
                assert s["common"]["device"] == device, (fault, s)

    run(body())


def test_completion_code_and_description_are_in_the_header(sim_factory, kavrod_factory):
    """Every completion, the publisher's too, carries completionCode in its
    header, errorDescription there only when not success, and neither in its
    payload; an accepted acknowledge has a null status and no description."""
    k = kavrod_factory(one_unit(sim_factory()))
    # (service, command, payload, completion code)
    cases = [
        ("", "ServicePublisher.GetServices", None, "success"),
        ("", "Common.Status", None, "unsupportedCommand"),
        ("CardReader1", "Common.Status", None, "success"),
        ("CardReader1", "Kavro.QueryState", None, "success"),
        ("CardReader1", "CardReader.Move", {"to": "nowhere"}, "invalidData"),
        ("CardReader1", "Vendor.Nothing", None, "unsupportedCommand"),
    ]

    async def body():
        for rid, (service, name, payload, code) in enumerate(cases, 1):
            async with connect(k.url(service)) as ws:
                c = Client(ws)
                await c.send(name, rid, payload)
                ack = await c.reply()
                assert ack["header"] == {"type": "acknowledge", "name": name, "requestId": rid,
                                         "version": "2.0", "status": None}, ack
                done = await c.reply()
                h, p = done["header"], done["payload"]
                assert h["type"] == "completion" and h["requestId"] == rid, done
                assert h["completionCode"] == code, done
                assert ("errorDescription" in h) == (code != "success"), done
                if code != "success":
                    assert isinstance(h["errorDescription"], str) and h["errorDescription"]
                assert "completionCode" not in p and "errorDescription" not in p, done

    run(body())


def test_service_uri_with_a_trailing_slash_is_the_same_service(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))

    async def body():
        async with connect(k.url("CardReader1/")) as ws:
            p = await Client(ws).call("Common.Status", 1)
            assert p["kavro"]["name"] == "CardReader1"
        for path in ("CardReader1//", "CardReader1/x", "Nobody/", "/"):
            with pytest.raises(Exception) as refused:
                async with connect(k.url(path)):
                    pass
            assert "404" in str(refused.value), (path, refused.value)

    run(body())


def test_set_versions_chooses_what_this_connection_is_answered_in(sim_factory, kavrod_factory):
    """A listed major version is taken for the commands that follow, on this
    connection only; everything else is answered in 2.0 as before."""
    k = kavrod_factory(one_unit(sim_factory(card="inside")))

    async def answers(c, name, rid):
        await c.send(name, rid)
        ack = await c.reply()
        done = await c.reply()
        assert done["header"]["completionCode"] == "success", done
        return ack["header"]["version"], done["header"]["version"]

    async def body():
        async with connect(k.url("CardReader1")) as ws, \
                connect(k.url("CardReader1")) as other_ws:
            c, other = Client(ws), Client(other_ws)
            caps = await c.call("Common.Capabilities", 1)
            common = next(i for i in caps["interfaces"] if i["name"] == "Common")
            assert common["commands"]["Common.Status"]["versions"] == ["2.0", "3.0"]
            assert common["commands"]["Common.SetVersions"]["versions"] == ["2.0"]

            p = await c.call("Common.SetVersions", 2,
                             {"commands": {"Common.Status": 3, "Common.Capabilities": 3}})
            assert p.code == "success" and p == {}
            assert p.header["version"] == "2.0"
            assert await answers(c, "Common.Status", 3) == ("3.0", "3.0")
            assert await answers(c, "Common.Capabilities", 4) == ("3.0", "3.0")
            assert await answers(c, "Kavro.QueryState", 5) == ("2.0", "2.0")
            assert await answers(other, "Common.Status", 1) == ("2.0", "2.0")

            # Back to 2 for the status; its change event in 3 on this
            # connection alone.
            p = await c.call("Common.SetVersions", 6, {"commands": {"Common.Status": 2},
                                                       "events": {"Common.StatusChangedEvent": 3}})
            assert p.code == "success", p
            assert await answers(c, "Common.Status", 7) == ("2.0", "2.0")
            assert await answers(c, "Common.Capabilities", 8) == ("3.0", "3.0")
            # The move changes the state bytes the next query reads.
            assert (await c.call("CardReader.Move", 9, {"to": "exit"})).code == "success"
            state = (await c.call("Kavro.QueryState", 10))["data"]

            # The event of the move's new state bytes, on each connection.
            def changed(m):
                return m["header"]["name"] == "Common.StatusChangedEvent" and \
                    m["payload"]["kavro"]["state"] == state
            mine = await c.seen(changed)
            theirs = await other.seen(changed)
            assert mine["header"] == {"type": "unsolicited", "name": "Common.StatusChangedEvent",
                                      "version": "3.0"}, mine
            assert theirs["header"]["version"] == "2.0", theirs
            assert mine["payload"] == theirs["payload"]

    run(body())


# (payload, completion code): refused as a whole, so nothing changes.
SET_VERSIONS_REFUSED = [
    ({"commands": {"Common.Status": 3, "CardReader.Move": 3}}, "unsupportedData"),
    ({"commands": {"Common.Status": 3, "Common.Nothing": 2}}, "unsupportedData"),
    ({"commands": {"Common.Status": 3, "CashDispenser.Dispense": 2}}, "unsupportedData"),
    ({"commands": {"Common.Status": 3}, "events": {"Common.StatusChangedEvent": 4}},
     "unsupportedData"),
    ({"commands": {"Common.Status": 3}, "events": {"Common.Status": 2}}, "unsupportedData"),
    ({"commands": {"Common.Status": 3, "Common.Capabilities": 0}}, "invalidData"),
    ({"commands": {"Common.Status": 3, "Common.Capabilities": "3"}}, "invalidData"),
    ({"commands": {"Common.Status": 3, "Common.Capabilities": 3.0}}, "invalidData"),
    ({"commands": {"Common.Status": 3, "Common.Capabilities": -3}}, "invalidData"),
    ({"commands": {"Common.Status": 3}, "events": {}}, "invalidData"),
    ({"commands": [["Common.Status", 3]]}, "invalidData"),
    ({"commands": {"Common.Status": 3}, "extra": 1}, "invalidData"),
]


def test_set_versions_refusals_change_nothing(sim_factory, kavrod_factory):
    k = kavrod_factory(one_unit(sim_factory()))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            for rid, (payload, code) in enumerate(SET_VERSIONS_REFUSED, 1):
                p = await c.call("Common.SetVersions", rid, payload)
                assert p.code == code, (payload, p.header)
                assert p.description, payload
                s = await c.call("Common.Status", 1000 + rid)
                assert s.header["version"] == "2.0", (payload, s.header)

    run(body())
