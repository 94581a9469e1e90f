"""One typed byte through every front end: the tool, kavrod over its
WebSocket and kavrod over MQTT (a real mosquitto) put the same byte on the
line for the same text, or refuse it the same way with nothing sent; and
the tool and kavrod show a state query's result in the same form."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import Client, catalogue, connect, run
from typed_bytes import NUMBERS, TYPED, enable_tx, enables_received

KAVRO = os.environ.get("KAVRO", "kavro")
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
GRAMMAR_WORDS = "a byte is one character"


def one_unit(sim):
    return {"units": [{"name": "CardReader1", "port": sim.link, "pollMs": 0,
                       "profile": "kavro-sim"}]}


def wait_until(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def expect_line(sim, sent):
    """The simulated unit received exactly these enable bytes, in order."""
    wait_until(lambda: len(enables_received(sim.lines)) >= len(sent),
               f"the unit to receive {sent}; it has {sim.lines}")
    assert enables_received(sim.lines) == sent


def check_completion(text, byte, code, description, payload):
    if byte is None:
        assert code == "invalidData", (text, payload)
        assert "trace" not in payload, (text, payload)
        # A refused text is told the grammar.
        if isinstance(text, str):
            assert GRAMMAR_WORDS in description, (text, description)
    else:
        assert payload["trace"][0].startswith(enable_tx(byte)), (text, payload)
        # The tool's result form: the name beside resultName, no data from an enable.
        assert payload["name"] == payload["resultName"] and "data" not in payload, payload


def test_the_tool(sim_factory):
    sim = sim_factory(verbose=True)
    sent = []
    for text, byte in TYPED:
        r = subprocess.run([KAVRO, "--json", "-p", sim.link, "enable", text],
                           capture_output=True, text=True, timeout=60)
        if byte is None:
            # A usage error: the words on stderr, the same as one object on stdout.
            assert r.returncode == 64, (text, r)
            assert GRAMMAR_WORDS in r.stderr, (text, r.stderr)
            out = json.loads(r.stdout)
            assert out["name"] == "usage" and out["trace"] == [], (text, out)
            assert GRAMMAR_WORDS in out["message"], (text, out)
        else:
            out = json.loads(r.stdout)
            assert out["trace"][0].startswith(enable_tx(byte)), (text, out)
            sent.append(byte)
    expect_line(sim, sent)


def test_kavrod_over_its_websocket(sim_factory, kavrod_factory):
    sim = sim_factory(verbose=True)
    k = kavrod_factory(one_unit(sim))
    sent = []

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            for rid, (value, byte) in enumerate(TYPED + NUMBERS, 1):
                p = await c.call("Kavro.EnableWork", rid, {"param": value})
                check_completion(value, byte, p.code, p.description, p)
                if byte is not None:
                    sent.append(byte)

    run(body())
    expect_line(sim, sent)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def broker():
    if not os.path.exists(MOSQUITTO) or not shutil.which("mosquitto_sub"):
        pytest.skip("needs mosquitto and mosquitto-clients")
    d = tempfile.mkdtemp(prefix="kavro-typed-")
    port = free_port()
    with open(os.path.join(d, "mosquitto.conf"), "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        if os.geteuid() == 0:
            f.write("user root\n")
    proc = subprocess.Popen([MOSQUITTO, "-c", os.path.join(d, "mosquitto.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    wait_until(listening, "mosquitto to listen")
    yield port
    proc.terminate()
    proc.wait(timeout=10)
    shutil.rmtree(d, ignore_errors=True)


class Completions:
    """mosquitto_sub on a unit's completion topic, its messages by requestId."""

    def __init__(self, port, topic):
        self.proc = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", topic],
                                     stdout=subprocess.PIPE, text=True)
        self.by_id = {}
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            m = json.loads(line)
            self.by_id[m["header"]["requestId"]] = m

    def wait(self, rid):
        wait_until(lambda: rid in self.by_id, f"the completion of request {rid}")
        return self.by_id[rid]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def publish(port, topic, message):
    subprocess.run(["mosquitto_pub", "-p", str(port), "-t", topic, "-m", json.dumps(message)],
                   check=True, timeout=30)


def test_kavrod_over_mqtt(sim_factory, kavrod_factory, broker):
    sim = sim_factory(verbose=True)
    url = f"mqtt://127.0.0.1:{broker}"
    kavrod_factory(one_unit(sim), args=["--mqtt", url, "--site", "typed", "--mqtt-commands"])
    base = "kavro/typed/CardReader1/"
    completions = Completions(broker, base + "completion")
    # Both subscriptions stand once a state query's completion comes back.
    rid = 0
    while not completions.by_id:
        rid += 1
        assert rid < 200, "no completion from kavrod over MQTT"
        publish(broker, base + "command", {"requestId": rid, "name": "Kavro.QueryState"})
        time.sleep(0.2)
    sent = []
    try:
        for value, byte in TYPED + NUMBERS:
            rid += 1
            publish(broker, base + "command",
                    {"requestId": rid, "name": "Kavro.EnableWork", "payload": {"param": value}})
            m = completions.wait(rid)
            h = m["header"]
            check_completion(value, byte, h["completionCode"], h.get("errorDescription", ""),
                             m["payload"])
            if byte is not None:
                sent.append(byte)
    finally:
        completions.stop()
    expect_line(sim, sent)


def test_the_tool_and_kavrod_show_a_state_query_alike(sim_factory, kavrod_factory):
    sim = sim_factory()
    tool = subprocess.run([KAVRO, "--json", "-p", sim.link, "state"], capture_output=True,
                          text=True, timeout=60, check=True)
    by_tool = json.loads(tool.stdout)
    k = kavrod_factory(one_unit(sim))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            return await Client(ws).call("Kavro.QueryState", 1)

    p = run(body())
    assert p.code == "success"
    for field in ("result", "name", "data", "trace"):
        assert p[field] == by_tool[field], (field, p, by_tool)
    assert p["resultName"] == p["name"]
    # The simulated unit's profile tells the state in words.
    assert p["stateText"].startswith("card at the front, enabled"), p


def test_capabilities_publish_the_catalogue_arguments_and_grammar(sim_factory, kavrod_factory):
    cat = catalogue()
    k = kavrod_factory(one_unit(sim_factory()))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            return await Client(ws).call("Common.Capabilities", 1)

    kavro = run(body())["kavro"]
    assert kavro["byteGrammar"] == cat["byteGrammar"]
    by_export = {c["export"]: c for c in cat["commands"]}
    for c in kavro["commands"]:
        assert c["fields"] == by_export[c["export"]]["params"], c
    # The published patterns, compiled here as published, read the table as
    # the service does: a text matches one form or none.
    forms = [(re.compile(f["pattern"]), f["value"]) for f in kavro["byteGrammar"]["forms"]]
    for text, byte in TYPED:
        read = [int(m.group(1), 16) if value == "hex" else ord(m.group(1))
                for pattern, value in forms if (m := pattern.fullmatch(text))]
        assert read == ([] if byte is None else [byte]), (text, read)
