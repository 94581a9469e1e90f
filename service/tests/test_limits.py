"""What one client, or many, can take from kavrod: descriptors, memory,
client slots and time. Each test drives a real kavrod with raw sockets or
the websockets package and measures the process (/proc), its log and its
answers."""

import asyncio
import base64
import os
import resource
import select
import socket
import time
import urllib.request

import pytest

from conftest import Client, command, connect, run
from test_load import ws_frame

SANITIZED = os.environ.get("KAVRO_SANITIZE") == "1"


def unit_config(sim, **extra):
    c = {"units": [{"name": "CardReader1", "port": sim.link, "pollMs": 0}]}
    c.update(extra)
    return c


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def log_bytes(k):
    return sum(len(line) for line in list(k.raw_log))


def upgrade_request(k, path="/xfs4iot/v1.0/CardReader1"):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: {k.address}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n").encode()


def read_head(s, timeout=20):
    """The HTTP response head a socket gets, b"" when it is closed first."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = s.recv(4096)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data.partition(b"\r\n\r\n")[0]


def raw_client(k, rcvbuf=None):
    """A WebSocket connection on a plain socket, upgraded, that reads only
    what the test asks of it."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", k.port))
    s.sendall(upgrade_request(k))
    head = read_head(s)
    assert b" 101 " in head, head
    return s


def metric(k, name):
    with urllib.request.urlopen(f"http://{k.address}/metrics", timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    raise AssertionError(f"no {name} in /metrics")


def served(k):
    async def body():
        async with connect(k.url("CardReader1")) as ws:
            return (await Client(ws).call("Common.Status", 1)).code

    return run(body())


def test_out_of_descriptors_backs_off_and_recovers(sim_factory, kavrod_factory):
    k = kavrod_factory(unit_config(sim_factory()))
    assert served(k) == "success"
    resource.prlimit(k.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
    cpu, logged = cpu_seconds(k.proc.pid), log_bytes(k)
    held = [socket.create_connection(("127.0.0.1", k.port)) for _ in range(100)]
    try:
        time.sleep(3)
        # Spinning on the failing accept costs a core and megabytes of log.
        assert cpu_seconds(k.proc.pid) - cpu < 0.5
        assert log_bytes(k) - logged < 4096
        starts = [e for e in k.log if e.get("msg") == "accept failing"]
        assert len(starts) == 1, starts
        # The connections it has no descriptor for are closed, not left to
        # hang in the backlog.
        readable, _, _ = select.select(held, [], [], 0)
        closed = 0
        for s in readable:
            s.setblocking(False)
            try:
                closed += s.recv(1) == b""
            except (ConnectionResetError, BlockingIOError):
                closed += 1
        assert closed >= 20, closed
    finally:
        for s in held:
            s.close()
    deadline = time.monotonic() + 30
    while True:
        try:
            assert served(k) == "success"
            break
        except (OSError, asyncio.TimeoutError):
            assert time.monotonic() < deadline, "not served again"
            time.sleep(0.2)
    again = k.wait_log(lambda e: e.get("msg") == "accepting again", 10)
    assert again["failures"] >= 1


def test_clients_that_never_read_cost_bounded_memory(sim_factory, kavrod_factory):
    k = kavrod_factory(unit_config(sim_factory()))
    # 1000 commands each, sent without waiting; none of the answers is read.
    burst = b"".join(ws_frame(command("Common.Status", i)) for i in range(1, 1001))
    # Under the sanitizer, kavrod is too slow for 500 x 1000 commands in time.
    count = 50 if SANITIZED else 500
    clients = [raw_client(k, rcvbuf=4096) for _ in range(count)]
    try:
        for s in clients:
            s.setblocking(False)
        unsent = {s: burst for s in clients}
        while unsent:
            _, writable, _ = select.select([], list(unsent), [], 2)
            if not writable:
                break  # kavrod has stopped reading the rest
            for s in writable:
                try:
                    n = s.send(unsent[s])
                except BlockingIOError:
                    continue
                except OSError:  # dropped already
                    n = len(unsent[s])
                unsent[s] = unsent[s][n:]
                if not unsent[s]:
                    del unsent[s]
        # kavrod drops them once it sees they do not read.
        k.wait_log(lambda e: e.get("msg") == "client dropped: not reading", 60)
        deadline = time.monotonic() + 60
        while metric(k, "kavrod_clients") > 0:
            assert time.monotonic() < deadline, "not all dropped"
            time.sleep(0.5)
        assert metric(k, "kavrod_clients_dropped_total") == count
        # About 64 KiB each at most: without the bound, 90 MB and more.
        if not SANITIZED:  # the sanitizer's own shadow and quarantine
            assert memory_kib(k.proc.pid, "VmHWM") < 80 * 1024
    finally:
        for s in clients:
            s.close()
    assert served(k) == "success"
    if not SANITIZED:  # and given back once they have gone
        assert memory_kib(k.proc.pid, "VmRSS") < 48 * 1024
    dropped = [e for e in k.log if e.get("msg") == "client dropped: not reading"]
    assert 1 <= len(dropped) < 50  # rate-limited, not one line each


def test_upgrades_past_max_clients_are_refused(sim_factory, kavrod_factory):
    k = kavrod_factory(unit_config(sim_factory(), maxClients=8))

    def burst(n):
        socks = [socket.create_connection(("127.0.0.1", k.port)) for _ in range(n)]
        for s in socks:
            s.sendall(upgrade_request(k))
        return socks, [read_head(s) for s in socks]

    socks, heads = burst(100)
    try:
        accepted = [h for h in heads if b" 101 " in h]
        refused = [h for h in heads if b" 503 " in h]
        assert len(accepted) == 8 and len(refused) == 92, heads
        assert all(b"\r\nretry-after: " in h.lower() for h in refused)
    finally:
        for s in socks:
            s.close()
    # Every slot comes back: that of a client that left, and that of one
    # that hung up in the middle of its upgrade.
    for s in [socket.create_connection(("127.0.0.1", k.port)) for _ in range(8)]:
        s.sendall(upgrade_request(k))
        s.close()
    deadline = time.monotonic() + 30
    while True:
        socks, heads = burst(8)
        for s in socks:
            s.close()
        if all(b" 101 " in h for h in heads):
            break
        assert time.monotonic() < deadline, heads
        time.sleep(0.2)


def test_silent_clients_are_dropped_listening_ones_kept(sim_factory, kavrod_factory):
    k = kavrod_factory(unit_config(sim_factory(), firstMessageMs=2000, pingMs=1000))

    async def listener():
        # Sends its first message, then only answers pings for a while.
        async with connect(k.url("CardReader1"), ping_interval=None) as ws:
            c = Client(ws)
            assert (await c.call("Common.Status", 1)).code == "success"
            await asyncio.sleep(6)
            assert (await c.call("Common.Status", 2)).code == "success"

    async def silent():
        # Answers pings but never says anything.
        async with connect(k.url("CardReader1"), ping_interval=None) as ws:
            await asyncio.wait_for(ws.wait_closed(), 20)

    def deaf():
        # Sends a message, then reads nothing and so answers no ping.
        s = raw_client(k)
        s.sendall(ws_frame(command("Common.Status", 1)))
        time.sleep(0.5)
        return s

    async def body():
        d = await asyncio.get_running_loop().run_in_executor(None, deaf)
        await asyncio.gather(listener(), silent())
        return d

    d = run(body())
    reasons = {}
    for e in k.log:
        if e.get("msg") == "client disconnected":
            reasons.setdefault(e["reason"], 0)
            reasons[e["reason"]] += 1
    k.wait_log(lambda e: e.get("msg") == "client disconnected" and "timeout" in e["reason"], 20)
    d.setblocking(True)
    d.settimeout(20)
    data = b""
    while True:
        chunk = d.recv(65536)
        if not chunk:
            break
        data += chunk
    d.close()
    assert b"\x89\x00" in data  # it was pinged before it was dropped
    assert reasons.get("no message") == 1, reasons


def test_burst_of_commands_from_a_reading_client(sim_factory, kavrod_factory):
    k = kavrod_factory(unit_config(sim_factory()))
    n = 3000

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            # All the frames in one write: kavrod has them in its buffer at once.
            ws.transport.write(b"".join(ws_frame(command("Common.Status", i))
                                        for i in range(1, n + 1)))
            acks, done = set(), set()
            while len(done) < n:
                m = await c.recv(60)
                h = m["header"]
                if h["type"] == "acknowledge":
                    assert h["status"] is None, m
                    acks.add(h["requestId"])
                elif h["type"] == "completion":
                    assert h["requestId"] in acks
                    done.add(h["requestId"])
            assert acks == done == set(range(1, n + 1))

    run(body())
    assert metric(k, "kavrod_clients_dropped_total") == 0
