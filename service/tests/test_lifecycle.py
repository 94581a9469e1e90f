"""kavrod over its life: its command line, configuration checks, status events, state
profiles, a unit unplugged and plugged back, /healthz and /metrics, and
SIGTERM."""

import asyncio
import json
import os
import signal
import subprocess
import time
import urllib.request

import pytest
import websockets

from conftest import KAVRO_SIM, KAVROD, Client, Sim, command, connect, run


def unit(sim, **kw):
    u = {"name": "CardReader1", "port": sim.link, "pollMs": 0}
    u.update(kw)
    return u


def get(k, path):
    with urllib.request.urlopen(f"http://{k.address}{path}", timeout=5) as r:
        return r.status, r.headers.get("Content-Type"), r.read().decode()


def test_version_names_the_program_and_the_library():
    version = os.environ["KAVRO_VERSION"]
    major, minor, _ = version.split(".")
    r = subprocess.run([KAVROD, "--version"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r
    assert r.stdout == f"kavrod {version} (library Kavro_DLL_V{major}.{int(minor):02d})\n", r
    assert r.stderr == ""


# Each a usage error: 64, the message, and nothing read or sent to the unit.
USAGE_ERRORS = [
    (["--chek-config"], "kavrod: unknown option '--chek-config'; did you mean '--check-config'?"),
    (["--lisen", "127.0.0.1:0"], "kavrod: unknown option '--lisen'; did you mean '--listen'?"),
    (["--mqtt-comands"],
     "kavrod: unknown option '--mqtt-comands'; did you mean '--mqtt-commands'?"),
    (["--bogus"], "kavrod: unknown option '--bogus'; 'kavrod --help' lists the options"),
    (["extra"], "kavrod: unexpected argument 'extra'; see 'kavrod --help'"),
    (["--log-level", "loud"], "kavrod: --log-level: "),
    (["--listen", "nowhere"], "kavrod: --listen: listen must be HOST:PORT"),
    (["--listen", "127.0.0.1:65536"], "kavrod: --listen: listen: the port must be 0 to 65535"),
    (["--listen", ""], "kavrod: --listen: listen must be HOST:PORT"),
    (["--site", ""], "kavrod: --site: must not be empty"),
    (["--config"], "kavrod: --config: "),
    (["--config", ""], "kavrod: --config: must not be empty"),
]


@pytest.mark.parametrize("args,message", USAGE_ERRORS)
def test_usage_errors_exit_64_before_any_line_is_opened(sim_factory, tmp_path, args, message):
    sim = sim_factory(verbose=True)
    config = tmp_path / "c.json"
    config.write_text(json.dumps({"units": [unit(sim)]}))
    given = [] if "--config" in args else ["--config", str(config)]
    r = subprocess.run([KAVROD, "--check-config", *given, *args], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 64, r
    assert r.stderr.startswith(message), r.stderr
    assert r.stdout == ""
    r = subprocess.run([KAVROD, *given, *args], capture_output=True, text=True, timeout=10)
    assert r.returncode == 64, r
    time.sleep(0.2)
    assert sim.received_frames() == ""


BAD_CONFIGS = [
    ("{", "not valid JSON"),
    ("[]", "JSON object"),
    ('{"units": {"port": "/dev/ttyUSB0"}}', "units must be"),
    ('{}', "units is missing"),
    ('{"units": [{"port": "/dev/ttyUSB0"}], "colour": 1}', "unknown field 'colour'"),
    ('{"units": [{"name": "A"}]}', "units[0].port is missing"),
    ('{"units": [{"port": "/dev/ttyUSB0", "rate": 9601}]}', "units[0].rate must be one of"),
    ('{"units": [{"port": "/dev/ttyUSB0", "address": 16}]}', "units[0].address"),
    ('{"units": [{"port": "/dev/ttyUSB0", "pollMs": 5}]}', "units[0].pollMs"),
    ('{"units": [{"port": "/dev/ttyUSB0", "name": "a/b"}]}', "units[0].name"),
    ('{"units": [{"port": "/dev/ttyUSB0", "binCapacity": -1}]}',
     "units[0].binCapacity must be an integer 0 to 100000"),
    ('{"units": [{"port": "/dev/ttyUSB0", "binThreshold": 100001}]}',
     "units[0].binThreshold must be an integer 0 to 100000"),
    ('{"units": [{"port": "/dev/ttyUSB0", "binCapacity": 5, "binThreshold": 6}]}',
     "units[0].binThreshold (6) must not exceed binCapacity (5)"),
    ('{"units": [{"port": "/dev/ttyUSB0", "profile": "nope"}]}', "no profile 'nope'"),
    ('{"units": [{"port": "/dev/ttyUSB0", "name": "A"}, {"port": "/dev/ttyUSB1", "name": "A"}]}',
     "used twice"),
    ('{"units": [{"port": "/dev/ttyUSB0"}, {"port": "/dev/ttyUSB0"}]}', "share address 0"),
    ('{"units": [{"port": "/dev/ttyUSB0"}, {"port": "/dev/ttyUSB0", "address": 1, '
     '"rate": 19200}]}', "but not its rate"),
    ('{"listen": "127.0.0.1:99999", "units": [{"port": "/dev/ttyUSB0"}]}', "port must be"),
    ('{"allowedOrigins": ["http://a/b"], "units": [{"port": "/dev/ttyUSB0"}]}',
     "allowedOrigins[0]"),
    ('{"queueLimit": 0, "units": [{"port": "/dev/ttyUSB0"}]}', "queueLimit"),
    ('{"profiles": {"p": {"mediaByte": 9}}, "units": [{"port": "/dev/ttyUSB0"}]}', "mediaByte"),
    ('{"profiles": {"p": {"media": {"0": "floating"}}}, "units": [{"port": "/dev/ttyUSB0"}]}',
     "media words"),
    ('{"profiles": {"p": {"codes": {"E": "lost"}}}, "units": [{"port": "/dev/ttyUSB0"}]}',
     "codes words are noMedia"),
    ('{"profiles": {"p": {"codes": {"EE": "noMedia"}}}, "units": [{"port": "/dev/ttyUSB0"}]}',
     "codes key 'EE'"),
    # Keys are typed bytes: a decimal number is none, and the refusal says the grammar.
    ('{"profiles": {"p": {"codes": {"49": "noMedia"}}}, "units": [{"port": "/dev/ttyUSB0"}]}',
     "codes key '49' is not a byte: a byte is one character"),
    ('{"profiles": {"p": {"media": {"0x100": "present"}}}, "units": [{"port": "/dev/ttyUSB0"}]}',
     "media key '0x100' is not a byte"),
    ('{"profiles": {"p": {"media": {"": "present"}}}, "units": [{"port": "/dev/ttyUSB0"}]}',
     "media key '' is not a byte"),
    ('{"profiles": {"p": {"codes": ["E"]}}, "units": [{"port": "/dev/ttyUSB0"}]}',
     "codes must be an object"),
    ('{"tokenFile": "/nonexistent/token", "units": [{"port": "/dev/ttyUSB0"}]}',
     "cannot read the token file"),
]


@pytest.mark.parametrize("text,words", BAD_CONFIGS)
def test_check_config_refuses(tmp_path, text, words):
    path = tmp_path / "c.json"
    path.write_text(text)
    r = subprocess.run([KAVROD, "--config", str(path), "--check-config"], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 2, r
    assert words in r.stderr, r.stderr
    # A bad configuration also keeps the service from starting.
    r = subprocess.run([KAVROD, "--config", str(path)], capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == 2


@pytest.mark.parametrize("key", ["E", "'E'", "0x45", "0x5", " "])
def test_profile_keys_are_typed_bytes(tmp_path, key):
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"profiles": {"p": {"codes": {key: "noMedia"}}},
                                "units": [{"port": "/dev/ttyUSB0", "profile": "p"}]}))
    r = subprocess.run([KAVROD, "--config", str(path), "--check-config"], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 0, (key, r.stderr)


def test_sample_configuration_is_valid():
    import pathlib
    sample = pathlib.Path(__file__).parent.parent / "dist" / "kavrod.json"
    r = subprocess.run([KAVROD, "--config", str(sample), "--check-config"], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 0, r


def test_state_changes_reach_every_client_and_profiles_decode(sim_factory, kavrod_factory):
    sim_a = sim_factory("a", card="inside")
    sim_b = sim_factory("b", card="inside")
    k = kavrod_factory({
        "profiles": {"digits": {"mediaByte": 0, "media": {"2": "present", "1": "entering",
                                                           "0": "notPresent"}}},
        "units": [unit(sim_a, pollMs = 100, profile="kavro-sim"),
                  unit(sim_b, name="Plain", pollMs=100),
                  unit(sim_factory("c", card="inside"), name="Digits", pollMs=100,
                       profile="digits")]})

    async def body():
        async with connect(k.url("CardReader1")) as ws1, connect(k.url("CardReader1")) as ws2, \
                connect(k.url("Plain")) as plain, connect(k.url("Digits")) as digits:
            a, b, p, d = Client(ws1), Client(ws2), Client(plain), Client(digits)
            await asyncio.sleep(0.3)
            s = await a.call("Common.Status", 1)
            assert s["cardReader"]["media"] == "present"
            assert (await p.call("Common.Status", 1))["cardReader"]["media"] == "unknown"
            assert (await d.call("Common.Status", 1))["cardReader"]["media"] == "present"
            before = s["kavro"]["state"]
            assert (await a.call("CardReader.Move", 2, {"to": "unit1"})).code == \
                "success"
            for c in (a, b):
                e = await c.seen(lambda m: m["header"]["name"] == "Common.StatusChangedEvent"
                                 and m["payload"]["kavro"]["state"] != before)
                assert e["header"]["type"] == "unsolicited"
                assert e["payload"]["cardReader"]["media"] == "notPresent"
                assert e["payload"]["kavro"]["binCount"] == 1
                assert e["payload"]["common"]["device"] == "online"
            # The other units' clients hear nothing of it.
            await p.quiet(0.3)
            await d.quiet(0.3)

    run(body())


def test_an_acknowledge_always_comes_before_its_completion(kavrod_factory, tmp_path):
    # With the port absent a command is completed at once, on the port's own
    # thread, while the acknowledge is still on its way out.
    k = kavrod_factory({"units": [{"name": "CardReader1", "port": str(tmp_path / "absent")}]})
    count = 400

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            for rid in range(1, count + 1):
                await ws.send(command("Kavro.QueryState", rid))
            seen = {}
            completions = 0
            while completions < count:
                m = json.loads(await asyncio.wait_for(ws.recv(), 10))
                h = m["header"]
                if h["type"] == "acknowledge":
                    assert h["requestId"] not in seen, m
                    seen[h["requestId"]] = h["status"]
                    if h["status"] is not None:  # refused: no completion follows
                        completions += 1
                elif h["type"] == "completion":
                    assert seen.get(h["requestId"], "none") is None, m
                    completions += 1

    run(body())


def test_unplug_and_replug(sim_factory, kavrod_factory, tmp_path):
    sim = sim_factory("usb")
    k = kavrod_factory({"units": [unit(sim, pollMs=100)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await asyncio.sleep(0.3)
            # Up: idle, or in the middle of a poll (a slow machine's 100 ms polls).
            assert (await c.call("Common.Status", 1))["common"]["device"] in ("online",
                                                                             "deviceBusy")
            sim.kill()
            e = await c.until(lambda m: m["header"]["name"] == "Common.StatusChangedEvent")
            assert e["payload"]["common"]["device"] == "noDevice"
            p = await c.call("Kavro.QueryState", 2)
            assert p.code == "deviceNotReady"
            assert (await c.call("Common.Status", 3))["common"]["device"] == "noDevice"
            status, _, body = get(k, "/healthz")
            assert json.loads(body)["units"][0]["device"] == "noDevice"
            await asyncio.sleep(1.2)  # a failed reopen or two
            back = Sim(sim.link)
            try:
                e = await c.until(lambda m: m["header"]["name"] == "Common.StatusChangedEvent",
                                  timeout=5)
                assert e["payload"]["common"]["device"] == "online"
                p = await c.call("Kavro.QueryState", 4)
                assert p.code == "success"
            finally:
                back.kill()

    run(body())
    assert k.proc.poll() is None  # no restart was needed


def test_healthz_and_metrics(sim_factory, kavrod_factory):
    k = kavrod_factory({"units": [unit(sim_factory())]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await asyncio.sleep(0.2)
            for rid in range(1, 4):
                await c.call("Kavro.QueryState", rid)
            await c.call("Kavro.SetBaud", 4, {"baud": 1})
            for rid, name in enumerate(["Kavro.Bogus1", "Kavro.Bogus2"], 5):
                await c.call(name, rid)
            status, ctype, text = get(k, "/metrics")
            assert status == 200 and ctype.startswith("text/plain; version=0.0.4")
            lines = text.splitlines()
            assert 'kavrod_commands_total{unit="CardReader1",name="Kavro.QueryState",' \
                   'result="success"} 3' in lines
            assert 'kavrod_commands_total{unit="CardReader1",name="Kavro.SetBaud",' \
                   'result="invalidData"} 1' in lines
            # Names a client makes up share one label.
            assert 'kavrod_commands_total{unit="CardReader1",name="unknown",' \
                   'result="unsupportedCommand"} 2' in lines
            assert "Bogus" not in text
            assert 'kavrod_command_duration_seconds_count{unit="CardReader1"} 6' in lines
            assert 'kavrod_command_duration_seconds_bucket{unit="CardReader1",le="+Inf"} 6' \
                in lines
            assert 'kavrod_unit_online{unit="CardReader1"} 1' in lines
            assert "kavrod_clients 1" in lines
            for line in lines:  # every sample line parses
                if line and not line.startswith("#"):
                    float(line.rsplit(" ", 1)[1])
            status, ctype, text = get(k, "/healthz")
            assert ctype == "application/json"
            h = json.loads(text)
            assert h["status"] == "ok"
            assert h["units"] == [{"name": "CardReader1", "device": "online", "port": sim_link,
                                   "simulated": False, "reason": None, "detail": None}]

    sim_link = k.log[0]["units"][0]["port"]
    run(body())
    for e in k.log:  # one JSON object a line
        assert "unparsed" not in e and e["level"] in ("debug", "info", "warning", "error")


def test_sigterm_finishes_the_line_and_cancels_the_rest(sim_factory, kavrod_factory):
    sim = sim_factory(faults=["none", "ack-delay=800"])
    k = kavrod_factory({"units": [unit(sim)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            await asyncio.sleep(0.2)  # the probe after the open is done
            for rid in (1, 2, 3):
                await c.send("Kavro.QueryState", rid)
            for rid in (1, 2, 3):
                m = await c.reply()
                assert m["header"]["type"] == "acknowledge" and m["header"]["requestId"] == rid
            await asyncio.sleep(0.3)  # 1 is on the line
            k.proc.send_signal(signal.SIGTERM)
            done = {}
            while len(done) < 3:
                m = await c.reply()
                if m["header"]["type"] == "completion":
                    done[m["header"]["requestId"]] = m["header"]["completionCode"]
            assert done == {1: "success", 2: "canceled", 3: "canceled"}
            with pytest.raises(Exception):
                await c.until(lambda m: False, 5)  # then the service closes the connection

    run(body())
    assert k.proc.wait(timeout=10) == 0
    k.wait_log(lambda e: e.get("msg") == "stopped")


def test_sigterm_mid_flood_completes_every_acknowledged_command(sim_factory, kavrod_factory):
    # Sixteen clients keep sending while the service stops: each command it
    # acknowledged gets its completion before the close frame, even where
    # the build is slow (ASan).
    k = kavrod_factory({"units": [unit(sim_factory())]})
    clients = 16

    async def flood(url, started, results):
        async with connect(url, close_timeout=20) as ws:
            acked, completed, closed = set(), set(), {}
            answered = [0]  # replies that end a command: completions and refusals
            window = asyncio.Condition()

            async def receive():
                try:
                    while True:
                        h = json.loads(await ws.recv())["header"]
                        if h["type"] == "acknowledge" and h["status"] is None:
                            acked.add(h["requestId"])
                            continue
                        if h["type"] == "completion":
                            completed.add(h["requestId"])
                            started.set()
                        async with window:
                            answered[0] += 1
                            window.notify_all()
                except websockets.ConnectionClosedOK as e:
                    closed["code"] = e.rcvd.code if e.rcvd else None
                except websockets.ConnectionClosed as e:
                    closed["error"] = repr(e)
                async with window:
                    window.notify_all()

            reader = asyncio.create_task(receive())
            rid = 0
            try:
                while not reader.done():
                    # As fast as the service answers, with more waiting than
                    # it takes from one client, but not so many unread that it
                    # drops the client for not reading.
                    async with window:
                        await window.wait_for(lambda: reader.done() or rid - answered[0] < 300)
                    rid += 1
                    await ws.send(command("Kavro.QueryState", rid))
            except websockets.ConnectionClosed:
                pass
            await asyncio.wait_for(reader, 60)
            results.append((acked, completed, closed))

    async def body():
        started = asyncio.Event()
        results = []
        tasks = [asyncio.create_task(flood(k.url("CardReader1"), started, results))
                 for _ in range(clients)]
        await asyncio.wait_for(started.wait(), 30)
        await asyncio.sleep(2)  # every client in full flow, a few thousand commands taken
        k.proc.send_signal(signal.SIGTERM)
        await asyncio.wait_for(asyncio.gather(*tasks), 90)
        return results

    results = run(body())
    assert len(results) == clients
    for acked, completed, closed in results:
        assert acked, "the client had no command taken"
        assert sorted(acked - completed) == [], closed
        assert closed == {"code": 1001}  # going away, after the last completion
    assert k.proc.wait(timeout=30) == 0


def test_sighup_with_the_same_configuration_changes_nothing(sim_factory, kavrod_factory):
    k = kavrod_factory({"units": [unit(sim_factory())]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            assert (await c.call("Kavro.QueryState", 1)).code == "success"
            k.proc.send_signal(signal.SIGHUP)
            e = k.wait_log(lambda e: e.get("msg") == "configuration reloaded", 10)
            assert e["level"] == "info" and e["kept"] == ["CardReader1"], e
            assert e["added"] == e["removed"] == e["changed"] == [], e
            assert (await c.call("Kavro.QueryState", 2)).code == "success"

    run(body())
    assert k.proc.poll() is None
    assert k.stop() == 0
    k.wait_log(lambda e: e.get("msg") == "stopped")


class UnitLine:
    """kavro-sim serving units on one line, each hearing only the host rate
    it runs at (--unit ADDR:rate=BAUD)."""

    def __init__(self, link, units):
        args = [KAVRO_SIM, "-q", "-l", link]
        for address, rate in units:
            args += ["-u", f"{address}:rate={rate},enabled"]
        self.link = link
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        assert self.proc.stdout.readline().strip() == link

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def unit_line(tmp_path):
    lines = []

    def make(units):
        lines.append(UnitLine(str(tmp_path / f"line{len(lines)}"), units))
        return lines[-1]

    yield make
    for line in lines:
        line.stop()


def test_set_baud_moves_the_port_to_the_new_rate(unit_line, kavrod_factory, tmp_path):
    line = unit_line([(0, 9600)])
    k = kavrod_factory({"units": [unit(line, pollMs=200)]})

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            assert (await c.call("Kavro.QueryState", 1)).code == "success"
            p = await c.call("Kavro.SetBaud", 2, {"baud": 19200})
            assert p.code == "success", p
            # Several poll periods later the unit still answers, at 19200.
            for rid in range(3, 7):
                await asyncio.sleep(0.5)
                p = await c.call("Kavro.QueryState", rid)
                assert p.code == "success", p
            s = await c.call("Common.Status", 7)
            assert s["common"]["device"] in ("online", "deviceBusy"), s
            assert s["kavro"]["rate"] == 19200
            assert not [m for m in c.messages
                        if m["header"]["name"] == "Common.StatusChangedEvent"
                        and m["payload"]["common"]["device"] not in ("online", "deviceBusy")]

    run(body())
    e = k.wait_log(lambda e: e.get("rate") == 19200 and e["level"] == "warning")
    assert e["config"] == str(tmp_path / "kavrod.json") and e["field"] == "units[0].rate", e
    assert e["configured"] == 9600


def test_set_baud_on_a_shared_line_is_refused_and_the_line_keeps_its_rate(unit_line,
                                                                          kavrod_factory):
    line = unit_line([(3, 9600), (7, 9600)])
    k = kavrod_factory({"units": [unit(line, name="Left", address=3),
                                  unit(line, name="Right", address=7)]})

    async def body():
        async with connect(k.url("Left")) as left, connect(k.url("Right")) as right:
            a, b = Client(left), Client(right)
            p = await a.call("Kavro.SetBaud", 1, {"baud": 19200})
            assert p.code == "invalidData", p
            assert "Right" in p.description and "trace" not in p, p
            # The line's own rate is no change: it goes out.
            assert (await a.call("Kavro.SetBaud", 2, {"baud": 9600})).code == \
                "success"
            for c in (a, b):
                assert (await c.call("Kavro.QueryState", 3)).code == "success"
                assert (await c.call("Common.Status", 4))["kavro"]["rate"] == 9600

    run(body())


def start_with(tmp_path, which, path):
    """kavrod's command line with path as the given file."""
    config = tmp_path / "c.json"
    units = [{"name": "CardReader1", "port": "@sim"}]
    if which == "configuration":
        return [KAVROD, "--config", str(path)]
    body = {"units": units}
    args = []
    if which == "token":
        body["tokenFile"] = str(path)
    elif which == "MQTT credentials":
        args = ["--mqtt", "mqtt://127.0.0.1:1", "--mqtt-credentials", str(path)]
    elif which == "MQTT CA":
        args = ["--mqtt", "mqtts://127.0.0.1:1", "--mqtt-ca", str(path)]
    config.write_text(json.dumps(body))
    return [KAVROD, "--config", str(config), *args]


# Each file kavrod reads, with the most it takes of it.
BOUNDED_FILES = [("configuration", 1 << 20, "1 MiB"), ("token", 4 << 10, "4 KiB"),
                 ("MQTT credentials", 4 << 10, "4 KiB"), ("MQTT CA", 4 << 20, "4 MiB")]


@pytest.mark.parametrize("endless", [True, False], ids=["dev-zero", "oversized"])
@pytest.mark.parametrize("which,limit,words", BOUNDED_FILES, ids=[b[0] for b in BOUNDED_FILES])
def test_a_huge_or_endless_file_is_refused_unread(tmp_path, which, limit, words, endless):
    if endless:
        path = "/dev/zero"
    else:
        path = tmp_path / "big"
        # A first line that would pass, then more than the limit.
        path.write_bytes(b"token\n" + b" " * limit)
        path.chmod(0o600)
    err = open(tmp_path / "stderr", "w+")
    proc = subprocess.Popen(start_with(tmp_path, which, path), stdout=subprocess.DEVNULL,
                            stderr=err)
    deadline = time.monotonic() + 60
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            pytest.fail(f"kavrod still reads {path}")
        time.sleep(0.05)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err.seek(0)
    message = err.read()
    assert proc.returncode == 2, message
    assert f"kavrod: the {which} file {path} is larger than {words}" in message, message
    assert usage.ru_maxrss < 256 * 1024, usage  # KiB: nothing like the file was held


# A file holding a secret that others may read: warned, through one check.
SECRET_MODES = [("token", 0o644, True), ("token", 0o600, False),
                ("MQTT credentials", 0o640, True), ("MQTT credentials", 0o600, False)]


@pytest.mark.parametrize("which,mode,warned", SECRET_MODES)
def test_a_secret_readable_by_others_is_warned_of(tmp_path, which, mode, warned):
    path = tmp_path / "secret"
    path.write_text('{"username": "kiosk", "password": "hunter2"}' if which != "token" else "tok\n")
    path.chmod(mode)
    r = subprocess.run([*start_with(tmp_path, which, path), "--check-config"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r
    lines = [json.loads(line) for line in r.stderr.splitlines()]
    warnings = [e for e in lines if e["level"] == "warning"]
    if warned:
        assert [e["msg"] for e in warnings] == [f"{which} file is readable by others"], lines
        assert str(path) in warnings[0].values()
    else:
        assert warnings == [], lines
    assert "hunter2" not in r.stderr
