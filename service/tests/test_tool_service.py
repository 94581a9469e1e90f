"""The kavro tool through a running kavrod (--service): the same output as
on a direct port, the token, the usage errors, and watch, against real
kavrod and kavro-sim processes."""

import json
import os
import re
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import Client, Kavrod, connect, run

KAVRO = os.environ.get("KAVRO", "kavro")
QUERY = "02 30 30 30 33 41 50 30 03 23"  # the state query to address 0


def kavro(*args, env=None, timeout=60):
    full = dict(os.environ)
    full.pop("KAVRO_SERVICE_TOKEN", None)
    full.update(env or {})
    return subprocess.run([KAVRO, *args], capture_output=True, text=True, env=full,
                          timeout=timeout, stdin=subprocess.DEVNULL)


# A trace line's time stamp differs from run to run; both sides must have one.
STAMP = re.compile(r"^  \d\d:\d\d:\d\d\.\d{3} \+\d+\.\d ms  ", re.M)


def unstamped(text):
    return STAMP.sub("  STAMP  ", text)


def config(sim, **extra):
    c = {"units": [{"name": "CardReader1", "port": sim.link, "pollMs": 0}]}
    c.update(extra)
    return c


def base(k):
    return f"ws://{k.address}"


def commands_sent(k):
    """The Kavro.* commands the service has run, from its metrics."""
    text = urllib.request.urlopen(f"http://{k.address}/metrics", timeout=10).read().decode()
    return [l for l in text.splitlines()
            if l.startswith("kavrod_commands_total") and 'name="Kavro.' in l]


# The service's unit asks its unit once when its port opens: its sim gets
# that exchange without a fault first.
@pytest.mark.parametrize("args, faults, status", [
    (["state"], [], 0),
    (["reset"], [], 0),
    (["get-address"], [], 0),
    (["-v", "enable", "1"], [], 0),
    (["state"], ["negative=E"], 1),
    (["--json", "state"], [], 0),
    (["--json", "capture", "out"], ["negative=E"], 1),
])
def test_same_output_as_a_direct_port(sim_factory, kavrod_factory, args, faults, status):
    direct_sim = sim_factory("direct", faults=faults)
    direct = kavro("-p", direct_sim.link, *args)
    k = kavrod_factory(config(sim_factory("served", faults=["none"] + faults)))
    served = kavro("--service", base(k), *args)
    assert direct.returncode == status, direct
    assert (served.returncode, unstamped(served.stdout), unstamped(served.stderr)) == \
        (direct.returncode, unstamped(direct.stdout), unstamped(direct.stderr))


@pytest.mark.parametrize("args, words", [
    (["-p", "/dev/null", "state"], "--port"),
    (["-b", "9600", "state"], "--baud"),
    (["-a", "3", "state"], "address"),
    (["--sim-fault", "nak", "state"], "--sim-fault"),
    (["ports"], "ports"),
    (["scan"], "scan"),
])
def test_options_that_name_a_port_are_usage_errors(sim_factory, kavrod_factory, args, words):
    k = kavrod_factory(config(sim_factory()))
    r = kavro("--service", base(k), *args)
    assert r.returncode == 64, r
    assert words in r.stderr
    assert commands_sent(k) == []


@pytest.mark.parametrize("url, words", [
    ("wss://{a}/", "no TLS"),
    ("http://{a}/", "ws://"),
    ("ws://[bad", "not a URL"),
    ("ws://{a}/one/two", "the path"),
    ("ws://{a}/?token=x", "--token-file"),
    ("ws://{a}/NoSuchUnit", "its units: CardReader1, CardReader2"),
    ("ws://{a}/", "several units (CardReader1, CardReader2)"),
])
def test_urls_and_units_that_cannot_be_meant(sim_factory, kavrod_factory, url, words):
    a, b = sim_factory("a"), sim_factory("b")
    k = kavrod_factory({"units": [{"name": "CardReader1", "port": a.link, "pollMs": 0},
                                  {"name": "CardReader2", "port": b.link, "pollMs": 0}]})
    r = kavro("--service", url.format(a=k.address), "--json", "state")
    assert r.returncode == 64, r
    assert words in r.stderr
    assert json.loads(r.stdout)["name"] == "usage"
    assert commands_sent(k) == []
    # The service's own path form names the unit as well.
    assert kavro("--service", f"{base(k)}/xfs4iot/v1.0/CardReader2/", "state").returncode == 0


def test_token(sim_factory, kavrod_factory, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret-token\n")
    token.chmod(0o600)
    k = kavrod_factory(config(sim_factory(), tokenFile=str(token)))
    missing = kavro("--service", base(k), "--json", "state")
    assert missing.returncode == 2, missing
    assert "token" in missing.stderr and "401" in missing.stderr
    assert json.loads(missing.stdout)["name"] == "open"

    wrong = tmp_path / "wrong"
    wrong.write_text("not-it\n")
    wrong.chmod(0o600)
    refused = kavro("--service", base(k), "--token-file", str(wrong), "state")
    assert refused.returncode == 2 and "refused the token" in refused.stderr, refused

    from_file = kavro("--service", base(k), "--token-file", str(token), "state")
    assert from_file.returncode == 0 and from_file.stderr == "", from_file
    from_env = kavro("--service", base(k), "state", env={"KAVRO_SERVICE_TOKEN": "s3cret-token"})
    assert from_env.returncode == 0, from_env
    assert from_env.stdout == from_file.stdout

    token.chmod(0o644)
    open_to_all = kavro("--service", base(k), "--token-file", str(token), "state")
    assert open_to_all.returncode == 0
    assert "may be read by other users" in open_to_all.stderr

    absent = kavro("--service", base(k), "--token-file", str(tmp_path / "none"), "state")
    assert absent.returncode == 2 and str(tmp_path / "none") in absent.stderr, absent


# watch follows the service's status events, or with --interval polls the
# unit through the service.
WATCH_MODES = pytest.mark.parametrize("mode", [[], ["--interval", "20"]], ids=["events", "polls"])


@WATCH_MODES
def test_watch_shows_another_clients_change_and_both_are_served(sim_factory, kavrod_factory,
                                                                 mode):
    sim = sim_factory(card="front")
    k = kavrod_factory({"units": [{"name": "CardReader1", "port": sim.link, "pollMs": 100}]})
    watch = subprocess.Popen([KAVRO, "--service", base(k), "--json", "watch", *mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    first = threading.Event()
    changed = threading.Event()

    def read():
        for line in watch.stdout:
            lines.append(json.loads(line))
            if len(lines) == 1:
                first.set()
            if lines[-1].get("data") == "333130303331":  # captured: no card, one in the bin
                changed.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        assert first.wait(30), watch.stderr
        assert lines[0]["data"] == "313130303330" and lines[0]["command"] == "state"

        async def other_client():
            async with connect(k.url("CardReader1")) as ws:
                c = Client(ws)
                # Commands of its own in between the watch's polls, each one served.
                for i in range(1, 21):
                    done = await c.call("Kavro.QueryState", i)
                    assert done.code == "success" and done["result"] == 0, done
                moved = await c.call("CardReader.Move", 100, {"to": "unit1"})
                assert moved.code == "success", moved

        run(other_client())
        assert changed.wait(30), lines
        assert all("event" not in l for l in lines), lines
    finally:
        watch.terminate()
        watch.wait(timeout=10)
        reader.join(timeout=10)
    assert watch.returncode == 0


@WATCH_MODES
def test_watch_tells_a_lost_port_and_a_lost_service(sim_factory, kavrod_factory, mode):
    sim = sim_factory()
    k = kavrod_factory({"units": [{"name": "CardReader1", "port": sim.link, "pollMs": 100}]})
    watch = subprocess.Popen([KAVRO, "--service", base(k), "--json", "watch", *mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    cond = threading.Condition()

    def read():
        for line in watch.stdout:
            with cond:
                lines.append(json.loads(line))
                cond.notify_all()

    def wait_for(predicate):
        with cond:
            assert cond.wait_for(lambda: any(predicate(l) for l in lines), 30), lines

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        wait_for(lambda l: l.get("command") == "state")
        sim.kill()  # the service loses the unit's port
        wait_for(lambda l: l.get("event") == "line lost")
        sim_factory()  # a unit on the same name again: the service reopens it
        wait_for(lambda l: l.get("event") == "reopened")
        with cond:
            lost_at = len(lines)
        k.stop()  # the service itself goes away
        wait_for(lambda l: l.get("event") == "line lost" and lines.index(l) >= lost_at)
    finally:
        watch.terminate()
        watch.wait(timeout=10)
        reader.join(timeout=10)
    assert watch.returncode == 0
    assert lines[-1]["event"] == "line lost", lines


def test_a_service_that_goes_away_mid_command(sim_factory, tmp_path):
    sim = sim_factory(faults=["none", "silent"], verbose=True)
    k = Kavrod(tmp_path, config(sim))  # killed below: not the factory's clean stop
    try:
        k.wait_log(lambda e: e.get("msg") == "unit status" and e.get("device") == "online", 15)
        asked = sim.received_frames().count(QUERY)
        tool = subprocess.Popen([KAVRO, "--service", base(k), "--json", "state"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The tool's question is on the line and the unit keeps silent.
        deadline = time.monotonic() + 30
        while sim.received_frames().count(QUERY) <= asked:
            assert time.monotonic() < deadline and tool.poll() is None, tool.stderr
            time.sleep(0.02)
        k.proc.kill()
        out, err = tool.communicate(timeout=60)
    finally:
        k.proc.kill()
        k.proc.wait()
    assert tool.returncode == 2, (out, err)
    assert "the connection to the service closed" in err
    assert json.loads(out)["name"] == "failure"


def test_a_full_service_is_a_failure_to_open(sim_factory, kavrod_factory):
    k = kavrod_factory(config(sim_factory(), maxClients=1))

    async def hold_the_one_place():
        async with connect(k.url("CardReader1")) as ws:
            await Client(ws).call("Common.Status", 1)
            return kavro("--service", base(k), "--json", "state")

    r = run(hold_the_one_place())
    assert r.returncode == 2, r
    assert "503" in r.stderr and "try again" in r.stderr
    assert json.loads(r.stdout)["name"] == "open"
    assert commands_sent(k) == []
