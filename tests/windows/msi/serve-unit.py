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
import sys
import tempfile

sys.path.insert(0, os.environ["KAVROD_TESTS"])
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from conftest import Sim  # noqa: E402
from wine_service import WineService, ask_unit  # noqa: E402

PREFIX = sys.argv[1]
SERVICE = WineService(PREFIX)
CONFIG = os.path.join(os.path.dirname(SERVICE.log), "kavrod.json")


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

    start = SERVICE.log_size()
    r = SERVICE.wine("net", "start", "kavrod")
    assert r.returncode == 0, f"net start kavrod: {r.stdout}{r.stderr}"
    SERVICE.wait_state("RUNNING")
    ask_unit(SERVICE.wait_log(start, "listening")["address"], unit)
    r = SERVICE.wine("net", "stop", "kavrod")
    assert r.returncode == 0, f"net stop kavrod: {r.stdout}{r.stderr}"
    stopped = SERVICE.wait_state("STOPPED")
    assert stopped.get("WIN32_EXIT_CODE", "").startswith("0 "), stopped
    assert SERVICE.wait_log(start, "stopping").get("control") == "SERVICE_CONTROL_STOP"
    SERVICE.wait_log(start, "stopped")
    print(f"ok: the installed service served {unit} on COM17 and stopped cleanly")


main()
