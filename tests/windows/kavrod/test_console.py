"""kavrod.exe in the console under Wine, serving a Linux kavro-sim on a
pseudo-terminal that Wine sees as COM13, driven over loopback with the
service's own WebSocket client (service/tests/conftest.py)."""

import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

import pytest
import websockets

sys.path.insert(0, os.environ["KAVROD_TESTS"])
from conftest import KAVROD, Client, connect, kavrod_factory, run, sim_factory  # noqa: E402,F401

PREFIX = os.environ["KAVRO_WINEPREFIX"]
COM = "com13"


@pytest.fixture
def com13(sim_factory):
    """A unit on COM13: the prefix's device link points at the sim's link."""
    sim = sim_factory()
    link = os.path.join(PREFIX, "dosdevices", COM)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(sim.link, link)
    yield sim
    os.unlink(link)


def unit(port):
    return {"units": [{"name": "CardReader1", "port": port, "pollMs": 0}]}


# The plain name and the device path the system needs from COM10 on.
@pytest.mark.parametrize("port", ["COM13", "\\\\.\\COM13"])
def test_serves_the_unit_and_stops_on_ctrl_c(com13, kavrod_factory, port):
    k = kavrod_factory(unit(port))

    async def body():
        async with connect(k.url("CardReader1")) as ws:
            c = Client(ws)
            # The unit is "starting" until it first answered after the open,
            # which under Wine on a busy machine may take a moment.
            deadline = time.monotonic() + 20
            for request_id in range(1, 1000):
                status = await c.call("Common.Status", 100 + request_id)
                assert status.code == "success"
                if status["common"]["device"] != "starting" or time.monotonic() > deadline:
                    break
                await asyncio.sleep(0.1)
            assert status["common"]["device"] == "online", status
            state = await c.call("Kavro.QueryState", 2)
            assert state.code == "success", state
            assert state["trace"] and all(isinstance(t, str) for t in state["trace"]), state
            unknown = await c.call("Kavro.NoSuchThing", 3)
            assert unknown.code == "unsupportedCommand", unknown
        # A page of another origin gets no connection.
        with pytest.raises(websockets.InvalidStatusCode) as e:
            async with connect(k.url("CardReader1"), origin="http://evil.example"):
                pass
        assert e.value.status_code == 403

    run(body())
    with urllib.request.urlopen(f"http://{k.address}/healthz", timeout=10) as r:
        assert b'"device":"online"' in r.read()
    assert k.stop() == 0
    stopping = k.wait_log(lambda e: e.get("msg") == "stopping")
    assert stopping["control"] == "CTRL_C_EVENT"
    k.wait_log(lambda e: e.get("msg") == "stopped")


# Without a usable configuration the program says how to name a port.
@pytest.mark.parametrize("config, words", [
    (None, ["no configuration", "--config", "COM3"]),
    ({"units": [{"name": "CardReader1", "port": "@sim"}]}, ["not in the Windows build", "COM3"]),
    ({"mqtt": {"url": "mqtt://127.0.0.1"}, "units": []}, ["MQTT bridge is not in this build"]),
])
def test_refuses_what_the_windows_build_lacks(tmp_path, config, words):
    args = [KAVROD]
    if config is not None:
        path = tmp_path / "kavrod.json"
        path.write_text(json.dumps(config))
        args += ["--config", str(path)]
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert r.returncode == 2, r
    for w in words:
        assert w in r.stderr, r.stderr


def test_help_names_the_service_options_and_no_mqtt():
    r = subprocess.run([KAVROD, "--help"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r
    for w in ["--install-service", "--uninstall-service", "%ProgramData%\\Kavro\\kavrod.json"]:
        assert w in r.stdout
    assert "--mqtt" not in r.stdout and "--service " not in r.stdout


def test_the_windows_sample_configuration_is_valid():
    sample = os.path.join(os.environ["KAVROD_TESTS"], "..", "dist", "kavrod-windows.json")
    r = subprocess.run([KAVROD, "--check-config", "--config", sample], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r
    assert "1 unit(s) on 1 port(s), listening on 127.0.0.1:5846" in r.stdout, r.stdout


# A token file others may read is warned of, as on Linux: Wine gives a file
# the access list its Linux mode says (0644: Everyone may read).
@pytest.mark.parametrize("mode, warned", [(0o644, True), (0o600, False)])
def test_a_token_file_others_may_read_is_warned_of(tmp_path, mode, warned):
    token = tmp_path / "token"
    token.write_text("tok\n")
    token.chmod(mode)
    windows_path = subprocess.run(["winepath", "-w", str(token)], capture_output=True, text=True,
                                  check=True, env=dict(os.environ, WINEPREFIX=PREFIX,
                                                       WINEDEBUG="-all")).stdout.strip()
    config = tmp_path / "kavrod.json"
    config.write_text(json.dumps({"tokenFile": windows_path, **unit("COM13")}))
    r = subprocess.run([KAVROD, "--check-config", "--config", str(config)], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r
    warnings = [json.loads(line) for line in r.stderr.splitlines()
                if line.startswith("{") and json.loads(line).get("level") == "warning"]
    assert [e["msg"] for e in warnings] == (["token file is readable by others"] if warned else []), r
