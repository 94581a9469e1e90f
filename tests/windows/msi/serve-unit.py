"""The installed service serving a unit: edits the installed configuration
as an administrator would (its unit on COM17, which Wine maps to a Linux
kavro-sim on a pseudo-terminal), starts the service with net start, asks
the unit for Common.Status and Kavro.QueryState over WebSocket, and stops it
with net stop. Run by run-msi-test with the prefix's Wine server up and an
ordinary Wine process holding the services alive.

    serve-unit.py PREFIX      (KAVRO_SIM, KAVROD_TESTS in the environment)
"""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.environ["KAVROD_TESTS"])
from conftest import Client, Sim, connect, run  # noqa: E402

PREFIX = sys.argv[1]
DATA = os.path.join(PREFIX, "drive_c", "ProgramData", "Kavro")
CONFIG = os.path.join(DATA, "kavrod.json")
LOG = os.path.join(DATA, "kavrod.log")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
ENV.pop("DISPLAY", None)


def wine(*args):
    return subprocess.run(["wine", *args], capture_output=True, text=True, env=ENV,
                          timeout=120, stdin=subprocess.DEVNULL)


def query():
    """sc query's fields, e.g. {"STATE": "4  RUNNING", "WIN32_EXIT_CODE": "0  (0x0)"}."""
    fields = {}
    for line in wine("sc", "query", "kavrod").stdout.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    return fields


def state():
    return (query().get("STATE", "").split() or [None])[-1]


def until(what, check, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            sys.exit(f"FAIL: {what}")
        time.sleep(0.5)


def logged(start, msg):
    if not os.path.exists(LOG):
        return None
    with open(LOG, "rb") as f:
        f.seek(start)
        for line in f.read().decode(errors="replace").splitlines():
            if line.startswith("{") and json.loads(line).get("msg") == msg:
                return json.loads(line)
    return None


def main():
    with tempfile.TemporaryDirectory() as tmp:
        sim = Sim(os.path.join(tmp, "unit"))
        com17 = os.path.join(PREFIX, "dosdevices", "com17")
        os.symlink(sim.link, com17)
        try:
            serve()
        finally:
            os.unlink(com17)
            sim.kill()


def serve():
    # The administrator's edit of the installed sample: the unit's port, and
    # a free address to listen on (the log says which).
    with open(CONFIG) as f:
        config = json.load(f)
    config["listen"] = "127.0.0.1:0"
    config["units"][0].update(port="COM17", pollMs=0)
    with open(CONFIG, "w") as f:
        json.dump(config, f, indent=2)
    unit = config["units"][0]["name"]

    start = os.path.getsize(LOG) if os.path.exists(LOG) else 0
    r = wine("net", "start", "kavrod")
    if r.returncode != 0:
        sys.exit(f"FAIL: net start kavrod: {r.stdout}{r.stderr}")
    until("the service is not RUNNING", lambda: state() == "RUNNING")
    listening = until("the service did not log its address", lambda: logged(start, "listening"))

    async def ask():
        async with connect(f"ws://{listening['address']}/xfs4iot/v1.0/{unit}") as ws:
            c = Client(ws)
            status = await c.call("Common.Status", 1)
            assert status["common"]["device"] == "online", status
            done = await c.call("Kavro.QueryState", 2)
            assert done.code == "success" and done["trace"], done

    run(ask())
    r = wine("net", "stop", "kavrod")
    if r.returncode != 0:
        sys.exit(f"FAIL: net stop kavrod: {r.stdout}{r.stderr}")
    until("the service is not STOPPED", lambda: state() == "STOPPED")
    stopped = query()
    assert stopped.get("WIN32_EXIT_CODE", "").startswith("0 "), stopped
    stopping = until("no stop in the log", lambda: logged(start, "stopping"))
    assert stopping.get("control") == "SERVICE_CONTROL_STOP", stopping
    until("the service did not log its clean stop", lambda: logged(start, "stopped"))
    print(f"ok: the installed service served {unit} on COM17 and stopped cleanly")


main()
