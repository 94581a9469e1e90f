"""Who may talk to kavrod: the Host header (DNS rebinding), the browser
Origin allow-list, the token, and the refusal to listen beyond loopback
without one."""

import asyncio
import base64
import json
import math
import os
import socket
import struct
import subprocess
import time
import urllib.parse

import pytest
import websockets
from websockets.frames import Frame, Opcode

from conftest import KAVROD, Client, connect, run

TOKEN = "s3cr3t-t0ken-7c1d9e"


def send_request(s, path, headers, upgrade=False):
    """Sends one HTTP/1.1 request with exactly these headers (a dict, or a
    list of pairs to repeat a field) on socket s; returns the status code,
    and what came after the response head."""
    lines = [f"GET {path} HTTP/1.1"]
    lines += [f"{k}: {v}" for k, v in (headers.items() if isinstance(headers, dict) else headers)]
    if upgrade:
        key = base64.b64encode(os.urandom(16)).decode()
        lines += ["Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
                  "Sec-WebSocket-Version: 13"]
    else:
        lines.append("Connection: close")
    # Latin-1: a character below 256 in the path goes out as that one byte.
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return (int(head.split(b" ", 2)[1]) if head else 0), rest


def request(port, path, headers, upgrade=False):
    """Sends one HTTP/1.1 request with exactly these headers; returns the
    status code and the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        status, body = send_request(s, path, headers, upgrade)
        if not upgrade:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                body += chunk
    return status, body.decode(errors="replace")


def config(sim, **extra):
    c = {"units": [{"name": "CardReader1", "port": sim.link, "pollMs": 0}]}
    c.update(extra)
    return c


def test_host_and_origin_checks(sim_factory, kavrod_factory):
    k = kavrod_factory(config(sim_factory(), allowedOrigins=["http://kiosk.example:8080"],
                              hostNames=["kiosk.local"]))
    p = k.port
    cases = [
        # (headers, status for /healthz, status for the WebSocket upgrade)
        ({"Host": f"127.0.0.1:{p}"}, 200, 101),
        ({"Host": f"localhost:{p}"}, 200, 101),
        ({"Host": f"LOCALHOST:{p}"}, 200, 101),
        ({"Host": f"kiosk.local:{p}"}, 200, 101),
        ({"Host": f"evil.example:{p}"}, 403, 403),   # a rebound name
        ({"Host": "127.0.0.1"}, 403, 403),          # no port
        ({"Host": f"127.0.0.1:{p + 1}"}, 403, 403),
        ({}, 400, 400),                             # no Host at all
        # More than one Host field, or one that is no host[:port]: malformed.
        ([("Host", f"127.0.0.1:{p}"), ("Host", f"127.0.0.1:{p}")], 400, 400),
        ([("Host", f"127.0.0.1:{p}"), ("Host", f"evil.example:{p}")], 400, 400),
        ([("Host", f"evil.example:{p}"), ("Host", f"127.0.0.1:{p}")], 400, 400),
        ({"Host": f"user@127.0.0.1:{p}"}, 400, 400),
        ({"Host": f"127.0.0.1:{p}:{p}"}, 400, 400),
        ({"Host": f"127.0.0.1:{p}/x"}, 400, 400),
        ({"Host": f"127.0.0.1:{p}", "Origin": f"http://127.0.0.1:{p}"}, 200, 101),
        ({"Host": f"127.0.0.1:{p}", "Origin": f"http://localhost:{p}"}, 200, 101),
        ({"Host": f"127.0.0.1:{p}", "Origin": "http://kiosk.example:8080"}, 200, 101),
        ({"Host": f"127.0.0.1:{p}", "Origin": "http://evil.example"}, 403, 403),
        ({"Host": f"127.0.0.1:{p}", "Origin": "http://kiosk.example:8081"}, 403, 403),
        ({"Host": f"127.0.0.1:{p}", "Origin": "https://kiosk.example:8080.evil"}, 403, 403),
        ({"Host": f"127.0.0.1:{p}", "Origin": "null"}, 403, 403),
    ]
    for headers, http_status, ws_status in cases:
        assert request(p, "/healthz", headers)[0] == http_status, headers
        assert request(p, "/xfs4iot/v1.0/CardReader1", headers, upgrade=True)[0] == ws_status, \
            headers

    # A page from another origin, through a real client, gets no connection.
    async def body():
        with pytest.raises(websockets.InvalidStatusCode) as e:
            async with connect(k.url("CardReader1"), origin="http://evil.example"):
                pass
        assert e.value.status_code == 403
        async with connect(k.url("CardReader1"), origin="http://kiosk.example:8080") as ws:
            assert (await Client(ws).call("Common.Status", 1)).code == "success"

    run(body())
    metrics = request(p, "/metrics", {"Host": f"127.0.0.1:{p}"})[1]
    assert 'kavrod_requests_rejected_total{reason="host not allowed"}' in metrics
    assert 'kavrod_requests_rejected_total{reason="origin not allowed"}' in metrics


def test_token(sim_factory, kavrod_factory, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    k = kavrod_factory(config(sim_factory(), tokenFile=str(token_file)))
    p = k.port
    host = {"Host": f"127.0.0.1:{p}"}
    cases = [
        ({}, "", 401),
        ({"Authorization": "Bearer wrong"}, "", 401),
        ({"Authorization": "Bearer " + TOKEN[:-1]}, "", 401),
        ({"Authorization": "Bearer " + TOKEN + "x"}, "", 401),
        ({"Authorization": "Basic " + TOKEN}, "", 401),
        ({}, "?token=wrong", 401),
        ({"Authorization": "Bearer " + TOKEN}, "", 101),
        ({}, "?token=" + TOKEN, 101),
        ({}, "?a=1&token=" + TOKEN, 101),
        # The scheme's name is case-insensitive; the token is not.
        ({"Authorization": "bearer " + TOKEN}, "", 101),
        ({"Authorization": "BEARER " + TOKEN}, "", 101),
        ({"Authorization": "Bearer  " + TOKEN}, "", 101),
        ({"Authorization": "Bearer" + TOKEN}, "", 401),
        ({"Authorization": "Bearer " + TOKEN.upper()}, "", 401),
        # The query is percent-decoded; a malformed escape is refused.
        ({}, "?token=" + "".join(f"%{b:02x}" for b in TOKEN.encode()), 101),
        ({}, "?%74oken=" + TOKEN, 101),
        ({}, "?token=%zz", 400),
        ({}, "?token=" + TOKEN + "%4", 400),
    ]
    for headers, query, status in cases:
        got = request(p, "/xfs4iot/v1.0/CardReader1" + query, {**host, **headers}, upgrade=True)
        assert got[0] == status, (headers, query)
    assert request(p, "/healthz", host)[0] == 401
    assert request(p, "/healthz", {**host, "Authorization": "Bearer " + TOKEN})[0] == 200
    # The page itself drives nothing and loads without the token.
    assert request(p, "/", host)[0] == 200

    async def body():
        async with connect(k.url("CardReader1"),
                           extra_headers={"Authorization": "Bearer " + TOKEN}) as ws:
            assert (await Client(ws).call("Kavro.QueryState", 1)).code == "success"

    run(body())
    k.stop()
    assert k.log, "kavrod logged nothing"
    assert not any(TOKEN in line for line in k.raw_log)
    assert any(e.get("msg") == "request refused" for e in k.log)


TOKEN_CHARACTERS = [
    # (token, status for the token written into the query unencoded)
    ("pl+us", 401),       # "+" is a space in a query
    ("sl/ash", 101),
    ("equ=als", 101),
    ("amp&ersand", 401),  # "&" ends the parameter
    ("per%cent", 401),    # "%ce" is read as an escape
    ("100%", 400),        # a "%" without two hex digits is malformed
    ("+/=&%", 400),
]


@pytest.mark.parametrize("token,raw_status", TOKEN_CHARACTERS)
def test_token_with_url_characters(sim_factory, kavrod_factory, tmp_path, token, raw_status):
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    os.chmod(token_file, 0o600)
    k = kavrod_factory(config(sim_factory(), tokenFile=str(token_file)))
    host = {"Host": f"127.0.0.1:{k.port}"}
    path = "/xfs4iot/v1.0/CardReader1"
    # The panel sends encodeURIComponent(token) in the query; quote with no
    # safe characters encodes these the same way.
    query = "?token=" + urllib.parse.quote(token, safe="")
    assert request(k.port, path + query, host, upgrade=True)[0] == 101
    assert request(k.port, path, {**host, "Authorization": "Bearer " + token}, upgrade=True)[0] \
        == 101
    assert request(k.port, path + "?token=" + token, host, upgrade=True)[0] == raw_status


def test_origin_null_only_when_listed(sim_factory, kavrod_factory):
    # The default refuses "null" (a row of test_host_and_origin_checks).
    k = kavrod_factory(config(sim_factory(), allowedOrigins=["null"]))
    host = {"Host": f"127.0.0.1:{k.port}"}
    for origin, status in [("null", 200), ("http://evil.example", 403)]:
        headers = {**host, "Origin": origin}
        assert request(k.port, "/healthz", headers)[0] == status, origin
        ws_status = 101 if status == 200 else status
        assert request(k.port, "/xfs4iot/v1.0/CardReader1", headers, upgrade=True)[0] == \
            ws_status, origin


CLOSE_CODES = [
    # (code the client closes with, code kavrod closes with)
    (1000, 1000),
    (1001, 1001),
    (3000, 3000),
    (4999, 4999),
    (999, 1002),
    (1005, 1002),
    (2999, 1002),
    (5000, 1002),
    (65535, 1002),
]


@pytest.mark.parametrize("sent,answer", CLOSE_CODES)
def test_close_code(sim_factory, kavrod_factory, sent, answer):
    k = kavrod_factory(config(sim_factory()))
    with socket.create_connection(("127.0.0.1", k.port), timeout=10) as s:
        status, rest = send_request(s, "/xfs4iot/v1.0/CardReader1", {"Host": f"127.0.0.1:{k.port}"},
                                    upgrade=True)
        assert status == 101
        # A client of the websockets package would refuse to send the
        # invalid codes: the frame is made here.
        s.sendall(Frame(Opcode.CLOSE, struct.pack("!H", sent)).serialize(mask=True))
        buffered = bytearray(rest)

        def read_exact(n):
            while len(buffered) < n:
                chunk = s.recv(4096)
                assert chunk, "kavrod closed the connection without a close frame"
                buffered.extend(chunk)
            data = bytes(buffered[:n])
            del buffered[:n]
            return data
            yield  # a generator, as Frame.parse expects

        frame = None
        while frame is None or frame.opcode != Opcode.CLOSE:  # skips status events
            parser = Frame.parse(read_exact, mask=False)
            with pytest.raises(StopIteration) as done:
                next(parser)
            frame = done.value.value
    assert struct.unpack("!H", frame.data[:2])[0] == answer


def test_refusal_flood_is_logged_briefly(sim_factory, kavrod_factory):
    k = kavrod_factory(config(sim_factory()))
    p = k.port
    bad_host = {"Host": f"evil.example:{p}"}
    long_path = "/" + "a" * 7000
    before = len(k.raw_log)
    start = time.monotonic()
    for _ in range(2000):
        assert request(p, long_path, bad_host)[0] == 403
    # Held-back refusals are summed up when a refusal is logged again, in a
    # later second.
    time.sleep(1.5)
    odd_path = "/caf\xc3\xa9/\xff\xfe%41?x=\x80"
    assert request(p, odd_path, bad_host)[0] == 403
    last = k.wait_log(lambda e: e.get("msg") == "request refused" and
                      e.get("path", "").startswith("/caf"), 10)
    elapsed = time.monotonic() - start
    lines = k.raw_log[before:]
    entries = [json.loads(line) for line in lines]  # each one valid JSON
    refused = [e for e in entries if e.get("msg") == "request refused"]
    summaries = [e for e in entries if e.get("msg", "").endswith("more refusals not logged")]

    # Every refusal is accounted for: logged, or counted in a summary.
    assert len(refused) + sum(e["count"] for e in summaries) == 2001
    assert all(e["msg"] == f"{e['count']} more refusals not logged" for e in summaries)
    assert summaries, "no summary line"
    # At most 10 refusals a second are logged.
    assert len(refused) <= 10 * (math.ceil(elapsed) + 1)
    for e in refused[:-1]:
        assert e["path"] == "/" + "a" * 99 + "..." and e["pathLength"] == len(long_path), e
    assert last["path"] == "/caf%C3%A9/%FF%FE%2541" and last["pathLength"] == 12, last
    size = sum(len(line) for line in lines)
    assert size <= 400 * len(lines), size
    print(f"{len(refused)} refusals logged, {len(summaries)} summaries, {size} bytes "
          f"in {elapsed:.1f} s")

    metrics = request(p, "/metrics", {"Host": f"127.0.0.1:{p}"})[1]
    assert 'kavrod_requests_rejected_total{reason="host not allowed"} 2001' in metrics


CHECKS = [
    # (configuration, exit code, words the message must hold)
    ({"listen": "0.0.0.0:5846", "units": [{"port": "/dev/ttyUSB0"}]}, 2, "tokenFile"),
    ({"listen": "192.168.1.5:5846", "units": [{"port": "/dev/ttyUSB0"}]}, 2, "tokenFile"),
    ({"listen": "[::]:5846", "units": [{"port": "/dev/ttyUSB0"}]}, 2, "tokenFile"),
    ({"listen": "[::1]:5846", "units": [{"port": "/dev/ttyUSB0"}]}, 0, "valid"),
    ({"listen": "localhost:5846", "units": [{"port": "/dev/ttyUSB0"}]}, 0, "valid"),
    ({"listen": "kiosk.example:5846", "units": [{"port": "/dev/ttyUSB0"}]}, 2, "IP address"),
]


@pytest.mark.parametrize("cfg,code,words", CHECKS)
def test_listen_beyond_loopback_needs_a_token(tmp_path, cfg, code, words):
    path = tmp_path / "c.json"
    path.write_text(json.dumps(cfg))
    r = subprocess.run([KAVROD, "--config", str(path), "--check-config"], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == code, r
    assert words in r.stdout + r.stderr


def test_non_loopback_with_token_is_accepted(tmp_path):
    token = tmp_path / "token"
    token.write_text(TOKEN)
    os.chmod(token, 0o600)
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"listen": "0.0.0.0:5846", "tokenFile": str(token),
                                "units": [{"port": "/dev/ttyUSB0"}]}))
    r = subprocess.run([KAVROD, "--config", str(path), "--check-config"], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 0 and "token required" in r.stdout, r
    assert TOKEN not in r.stdout + r.stderr
