"""kavrod for the administrator: systemd's notifications (readiness, the stop,
the watchdog) read from a NOTIFY_SOCKET the test binds, the log's forms on a
terminal, a pipe and the journal's stream, and /metrics read by the
Prometheus client library's own parser."""

import json
import os
import pty
import re
import select
import signal
import socket
import subprocess
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import KAVROD, Client, connect, run

TEXT_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (debug|info|warning|error) ")


class Notifications:
    """The datagrams kavrod sends to systemd, on a socket of the test's."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.seen = []

    def until(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while not any(predicate(m) for m in self.seen):
            left = deadline - time.monotonic()
            assert left > 0, f"not notified; seen: {self.seen}"
            self.sock.settimeout(left)
            try:
                self.seen.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass
        return self.seen

    def count(self, line):
        return sum(line in m.split("\n") for m in self.seen)


def test_readiness_state_watchdog_and_stop_are_notified(kavrod_factory, tmp_path):
    n = Notifications(tmp_path / "notify")
    env = dict(os.environ, NOTIFY_SOCKET=n.path, WATCHDOG_USEC="1000000")
    k = kavrod_factory(args=["--log-format", "json"], env=env)
    n.until(lambda m: "READY=1" in m.split("\n"))
    # Ready means listening: a connection is taken at once.
    socket.create_connection(("127.0.0.1", k.port), timeout=5).close()
    n.until(lambda m: m == "STATUS=1 unit, 1 online")
    # Fed at half the interval it asked for, again and again.
    n.until(lambda m: n.count("WATCHDOG=1") >= 4)
    k.wait_log(lambda e: e.get("msg") == "watchdog" and e.get("intervalMs") == 1000)
    assert k.stop() == 0
    n.until(lambda m: "STOPPING=1" in m.split("\n"))
    ready = next(i for i, m in enumerate(n.seen) if "READY=1" in m.split("\n"))
    stopping = next(i for i, m in enumerate(n.seen) if "STOPPING=1" in m.split("\n"))
    assert ready < stopping, n.seen
    assert n.count("READY=1") == 1 and n.count("STOPPING=1") == 1, n.seen


def test_without_a_watchdog_interval_nothing_feeds_one(kavrod_factory, tmp_path):
    n = Notifications(tmp_path / "notify")
    env = dict(os.environ, NOTIFY_SOCKET=n.path)
    env.pop("WATCHDOG_USEC", None)
    k = kavrod_factory(env=env)
    n.until(lambda m: "READY=1" in m.split("\n"))
    assert k.stop() == 0
    n.until(lambda m: "STOPPING=1" in m.split("\n"))
    assert n.count("WATCHDOG=1") == 0, n.seen
    assert not any(e.get("msg") == "watchdog" for e in k.log)


def read_until(fd, predicate, proc, timeout=20):
    """What came on fd until predicate(text) holds."""
    text = b""
    deadline = time.monotonic() + timeout
    while not predicate(text.decode(errors="replace")):
        left = deadline - time.monotonic()
        assert left > 0 and proc.poll() is None, f"not seen; got: {text!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                text += os.read(fd, 65536)
            except OSError:  # the terminal's other end closed
                break
    return text.decode(errors="replace")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=15) == 0


def journal_stream(fd):
    st = os.fstat(fd)
    return f"{st.st_dev}:{st.st_ino}"


# (what stderr is, --log-format, JOURNAL_STREAM: "match", a value or None,
#  the form: "text" or "json", with the journal's priority prefix)
LOG_FORMS = [
    ("pty", None, None, "text", False),
    ("pty", "json", None, "json", False),
    # A journal stream that is not stderr's (redirected since): a terminal.
    ("pty", None, "1:1", "text", False),
    ("pipe", None, None, "json", False),
    ("pipe", "text", None, "text", False),
    ("pipe", None, "match", "json", True),
    ("pipe", "text", "match", "text", True),
]


@pytest.mark.parametrize("stderr,form_option,stream,form,prefixed", LOG_FORMS)
def test_log_form_follows_where_the_lines_go(tmp_path, stderr, form_option, stream, form,
                                             prefixed):
    # A port path that needs quoting: a space, a quote, an equals sign and a
    # line break, which must not break the log line.
    port = str(tmp_path / 'gone "port"=1\nnext')
    config = tmp_path / "kavrod.json"
    config.write_text(json.dumps({"units": [{"name": "Gone", "port": port}]}))
    if stderr == "pty":
        reader, writer = pty.openpty()
    else:
        reader, writer = os.pipe()
    env = dict(os.environ)
    env.pop("JOURNAL_STREAM", None)
    if stream is not None:
        env["JOURNAL_STREAM"] = journal_stream(writer) if stream == "match" else stream
    args = [KAVROD, "--listen", "127.0.0.1:0", "--config", str(config)]
    if form_option:
        args += ["--log-format", form_option]
    proc = subprocess.Popen(args, stderr=writer, stdin=subprocess.DEVNULL, env=env)
    os.close(writer)
    try:
        text = read_until(reader, lambda t: "noSuchDevice" in t and t.endswith("\n"), proc)
    finally:
        stop(proc)
        os.close(reader)
    lines = [l for l in text.replace("\r\n", "\n").split("\n") if l]
    if prefixed:
        # The priority first, before the line whatever its form.
        for l in lines:
            assert re.match(r"^<[3467]>", l), l
        assert any(l.startswith("<4>") and "noSuchDevice" in l for l in lines), lines
        assert any(l.startswith("<6>") and "listening" in l for l in lines), lines
        lines = [l[3:] for l in lines]
    else:
        assert not any(l.startswith("<") for l in lines), lines
    if form == "json":
        entries = [json.loads(l) for l in lines]
        gone = next(e for e in entries if e.get("reason") == "noSuchDevice")
        assert (gone["level"], gone["msg"], gone["port"]) == ("warning", "unit status", port)
        return
    for l in lines:
        assert TEXT_LINE.match(l), l
    listening = next(l for l in lines if " info listening " in l)
    assert re.search(r" address=127\.0\.0\.1:\d+ ", listening), listening
    assert f" config={json.dumps(str(config))} " in listening or f" config={config} " in listening
    assert " units[0].name=Gone " in listening, listening
    gone = next(l for l in lines if "noSuchDevice" in l)
    assert " warning unit status " in gone, gone
    # Quoted as a JSON string when it needs to be, so it reads back whole.
    assert f" port={json.dumps(port)}" in gone, gone
    assert " unit=Gone" in gone and " reason=noSuchDevice" in gone, gone


def metrics(k):
    with urllib.request.urlopen(f"http://{k.address}/metrics", timeout=5) as r:
        text = r.read().decode()
    families = {f.name: f for f in text_string_to_metric_families(text)}
    return families, text


def samples(families, name):
    """{labels as a sorted tuple: value} of a family's samples named name."""
    base = name[:-6] if name.endswith("_total") else name
    family = families.get(base) or families.get(name)
    if family is None:
        return {}
    return {tuple(sorted(s.labels.items())): s.value for s in family.samples if s.name == name}


def wait_metric(k, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        families, text = metrics(k)
        if predicate(families):
            return families
        assert time.monotonic() < deadline, text
        time.sleep(0.2)


def media(families, unit):
    return {dict(l)["state"]: v for l, v in samples(families, "kavrod_unit_media").items()
            if dict(l)["unit"] == unit}


def test_build_bin_count_and_media_follow_a_capture(kavrod_factory):
    k = kavrod_factory()
    version = os.environ["KAVRO_VERSION"]
    families = wait_metric(k, lambda f: media(f, "CardReader1").get("entering") == 1)
    assert samples(families, "kavrod_build_info") == {
        (("library", "Kavro_DLL_V3.05"), ("version", version)): 1.0}
    assert families["kavrod_build_info"].type == "gauge"
    assert families["kavrod_unit_media"].type == "gauge"
    assert samples(families, "kavrod_unit_bin_count") == {(("unit", "CardReader1"),): 0.0}

    async def capture():
        async with connect(k.url("CardReader1")) as ws:
            done = await Client(ws).call("CardReader.Move", 1, {"to": "unit1"})
            assert done.code == "success", done

    run(capture())
    families, _ = metrics(k)
    # One-hot: the one state it is in, each of the others 0.
    assert media(families, "CardReader1") == {
        "present": 0, "notPresent": 1, "entering": 0, "jammed": 0, "unknown": 0}
    assert samples(families, "kavrod_unit_bin_count") == {(("unit", "CardReader1"),): 1.0}


def test_a_unit_without_a_profile_has_no_media_or_bin_series(sim_factory, kavrod_factory):
    sim = sim_factory("plain")
    k = kavrod_factory({"units": [{"name": "Plain", "port": sim.link, "profile": "none"}]})
    families = wait_metric(
        k, lambda f: samples(f, "kavrod_unit_online") == {(("unit", "Plain"),): 1.0})
    assert samples(families, "kavrod_unit_media") == {}
    assert samples(families, "kavrod_unit_bin_count") == {}


def test_poll_failures_by_cause_and_reopens_of_a_lost_port(sim_factory, kavrod_factory,
                                                            tmp_path):
    # The probe after the open gets a bad block check, the next poll no
    # answer at all; then the unit answers until it is unplugged.
    sim = sim_factory("flaky", faults=["bad-bcc", "silent"])
    # Never there, and its label needs escaping: a quote and a backslash.
    odd = str(tmp_path / 'odd"\\port')
    k = kavrod_factory({"units": [{"name": "Flaky", "port": sim.link, "pollMs": 100},
                                  {"name": "Odd", "port": odd}]})

    def failures(f):
        return {dict(l)["cause"]: v for l, v in
                samples(f, "kavrod_poll_failures_total").items() if dict(l)["unit"] == "Flaky"}

    families = wait_metric(
        k, lambda f: failures(f) == {"badBlockCheck": 1, "noReply": 1}
        and samples(f, "kavrod_unit_online").get((("unit", "Flaky"),)) == 1)
    assert families["kavrod_poll_failures"].type == "counter"  # the family drops _total
    tried = samples(families, "kavrod_port_reopen_attempts_total")
    assert tried.get((("port", odd),), 0) >= 1, tried
    assert samples(families, "kavrod_port_reopens_total")[(("port", odd),)] == 0
    assert (("port", sim.link),) not in tried  # opened at the first try

    sim.kill()  # the port goes away
    families = wait_metric(
        k, lambda f: failures(f).get("hangUp", 0) >= 1
        and samples(f, "kavrod_port_reopen_attempts_total").get((("port", sim.link),), 0) >= 2)
    assert samples(families, "kavrod_port_reopens_total")[(("port", sim.link),)] == 0
    assert failures(families)["badBlockCheck"] == 1 and failures(families)["noReply"] == 1
