"""Serialisation and load: units sharing one line, a full port queue, a
command whose timeout passes in the queue, and a client that stops reading."""

import asyncio
import base64
import json
import os
import socket
import struct
import time
import urllib.request

from conftest import Bus, Client, Done, command, connect, run


def unit(link, name, address=0, **kw):
    u = {"name": name, "port": link, "address": address, "pollMs": 0}
    u.update(kw)
    return u


def test_two_clients_two_units_one_line(sim_factory, kavrod_factory, tmp_path):
    sims = [sim_factory("a", address=0), sim_factory("b", address=1)]
    bus = Bus(str(tmp_path / "bus"), sims)
    try:
        k = kavrod_factory({"units": [unit(bus.link, "Left", 0), unit(bus.link, "Right", 1)]})
        n = 25

        async def client(name, address, base):
            async with connect(k.url(name)) as ws:
                c = Client(ws)
                for i in range(n):
                    await c.send("Kavro.QueryState", base + i)
                acks, done = set(), {}
                while len(done) < n:
                    m = await c.reply(20)
                    h = m["header"]
                    if h["type"] == "acknowledge":
                        assert h["status"] is None
                        acks.add(h["requestId"])
                    elif h["type"] == "completion":
                        assert h["requestId"] not in done, "two completions"
                        assert h["requestId"] in acks, "completion before acknowledge"
                        done[h["requestId"]] = Done(m)
                assert sorted(done) == list(range(base, base + n))
                field = f"02 30 3{address}"  # STX and the address field
                for p in done.values():
                    assert p.code == "success", p
                    assert p["trace"][0].startswith("TX: " + field), p["trace"]
                await c.quiet(0.2)

        async def both():
            await asyncio.sleep(0.3)  # the probes after the open
            await asyncio.gather(client("Left", 0, 1000), client("Right", 1, 2000))

        run(both())
        # One command at a time on the line: every frame the host sent was
        # answered before the next one went out.
        host_frames = 0
        stream = b"".join(d for who, d in bus.log if who == "host")
        host_frames = stream.count(b"\x02")
        assert host_frames == 2 * 25 + 2
        outstanding = 0
        for who, data in bus.log:
            if who == "host" and data.startswith(b"\x02"):
                assert outstanding == 0, "a command went out before the last was answered"
                outstanding = 1
            elif who == "unit" and b"\x03" in data:
                outstanding = 0
    finally:
        bus.close()


def test_full_queue_gets_too_many_requests(sim_factory, kavrod_factory):
    sim = sim_factory(faults=["none", "ack-delay=500"])
    k = kavrod_factory({"queueLimit": 3, "units": [unit(sim.link, "CardReader1")]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await asyncio.sleep(0.2)
            await c.send("Kavro.QueryState", 1)
            await c.reply()  # acknowledged; the worker takes it at once
            await asyncio.sleep(0.1)
            for rid in range(2, 10):
                await c.send("Kavro.QueryState", rid)
            accepted, refused, done = set(), set(), set()
            while len(done) < len(accepted) + 1 or len(accepted) + len(refused) < 8:
                m = await c.reply()
                h = m["header"]
                if h["type"] == "acknowledge":
                    (accepted if h["status"] is None else refused).add(h["requestId"])
                    if h["status"] is not None:
                        assert h["status"] == "tooManyRequests"
                else:
                    assert h["requestId"] not in refused
                    done.add(h["requestId"])
            assert accepted == {2, 3, 4} and refused == set(range(5, 10))
            assert done == {1, 2, 3, 4}
            await c.quiet()

    run(body())


def test_timeout_passes_before_the_line(sim_factory, kavrod_factory):
    sim = sim_factory(faults=["none", "ack-delay=600"], verbose=True)
    k = kavrod_factory({"units": [unit(sim.link, "CardReader1")]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await asyncio.sleep(0.2)
            await c.send("Kavro.QueryState", 1)
            await c.send("Kavro.QueryState", 2, timeout=100)
            await c.send("Kavro.QueryState", 3, timeout=5000)
            done = {}
            started = time.monotonic()
            while len(done) < 3:
                m = await c.reply()
                if m["header"]["type"] == "completion":
                    done[m["header"]["requestId"]] = Done(m)
            assert time.monotonic() - started < 3
            assert done[1].code == "success"
            assert done[2].code == "timeOut" and "trace" not in done[2]
            assert done[3].code == "success"

    run(body())
    time.sleep(0.1)
    # The probe, 1 and 3 went out; 2 never did.
    assert sim.received_frames().count("41 50 30") == 3


def ws_frame(text):
    """A masked client text frame."""
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(data) < 126:
        head += bytes([0x80 | len(data)])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(data))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def test_client_that_stops_reading_is_dropped(sim_factory, kavrod_factory):
    k = kavrod_factory({"units": [unit(sim_factory().link, "CardReader1")]})
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect(("127.0.0.1", k.port))
    key = base64.b64encode(os.urandom(16)).decode()
    slow.sendall((f"GET /xfs4iot/v1.0/CardReader1 HTTP/1.1\r\nHost: {k.address}\r\n"
                  f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    assert b" 101 " in slow.recv(1024)

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            batch = b"".join(ws_frame(command("Common.Status", i)) for i in range(1, 501))
            slow.settimeout(0.5)
            sent = 0
            try:
                while sent < 200:  # 100000 commands, never reading a reply
                    slow.sendall(batch)
                    sent += 1
                    if sent % 20 == 0:
                        # Meanwhile another client is served at once.
                        t = time.monotonic()
                        assert (await c.call("Common.Status", sent)).code == \
                            "success"
                        assert time.monotonic() - t < 1
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                pass
            k.wait_log(lambda e: e.get("msg") == "client dropped: not reading", 10)
            assert (await c.call("Common.Status", 1)).code == "success"
            with urllib.request.urlopen(f"http://{k.address}/metrics", timeout=5) as r:
                metrics = r.read().decode().splitlines()
            assert "kavrod_clients_dropped_total 1" in metrics
            assert "kavrod_clients 1" in metrics

    run(body())
    slow.close()
