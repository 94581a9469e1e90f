"""kavrod.exe as a Windows service under Wine's service manager: installed
with --install-service, started and stopped with net, serving a Linux
kavro-sim on COM14, removed with --uninstall-service."""

import json
import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.environ["KAVROD_TESTS"])
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from conftest import sim_factory  # noqa: E402,F401
from wine_service import WineService, ask_unit  # noqa: E402

PREFIX = os.environ["KAVRO_WINEPREFIX"]
EXE = os.environ["KAVROD_EXE"]
SERVICE = WineService(PREFIX)
LOG = SERVICE.log
wine = SERVICE.wine
query = SERVICE.query
wait_state = SERVICE.wait_state
log_size = SERVICE.log_size
wait_log = SERVICE.wait_log


def winepath(path):
    return subprocess.run(["winepath", "-w", str(path)], capture_output=True, text=True,
                          env=SERVICE.env, check=True).stdout.strip()


@pytest.fixture
def keepalive():
    p = SERVICE.keepalive()
    yield p
    p.kill()
    p.wait()


@pytest.fixture
def installed(tmp_path, keepalive):
    """Installs the service with a configuration written by the test; removes
    it afterwards whatever happened."""
    made = []

    def install(config):
        path = tmp_path / f"kavrod{len(made)}.json"
        path.write_text(json.dumps(config))
        r = wine(EXE, "--install-service", "--config", winepath(path))
        made.append(r)
        return r

    yield install
    if query() is not None:
        wine(EXE, "--uninstall-service")


@pytest.fixture
def com14(sim_factory):
    sim = sim_factory()
    link = os.path.join(PREFIX, "dosdevices", "com14")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(sim.link, link)
    yield sim
    os.unlink(link)


def test_install_run_stop_and_remove(com14, installed):
    if query() is not None:
        pytest.fail("a service kavrod is already in the prefix")
    r = installed({"listen": "127.0.0.1:0",
                   "units": [{"name": "CardReader1", "port": "COM14", "pollMs": 0}]})
    assert r.returncode == 0, r
    assert "--service --config" in r.stdout

    start = log_size()
    assert wine("net", "start", "kavrod").returncode == 0
    wait_state("RUNNING")
    # Asked once the service manager runs it: a fresh prefix's manager has
    # been seen to take a second CreateService of the same name just after
    # the first (Wine 8).
    again = installed({"units": []})
    assert again.returncode != 0 and "already installed" in again.stderr, again
    listening = wait_log(start, "listening")

    ask_unit(listening["address"], "CardReader1")
    assert wine("net", "stop", "kavrod").returncode == 0
    stopped = wait_state("STOPPED")
    assert stopped["WIN32_EXIT_CODE"].startswith("0 "), stopped
    assert wait_log(start, "stopping")["control"] == "SERVICE_CONTROL_STOP"
    wait_log(start, "stopped")

    r = wine(EXE, "--uninstall-service")
    assert r.returncode == 0 and "removed" in r.stdout, r
    assert query() is None
    assert wine("reg", "query", r"HKLM\System\CurrentControlSet\Services\kavrod").returncode != 0
    r = wine(EXE, "--uninstall-service")
    assert r.returncode != 0 and "not installed" in r.stderr, r


def test_a_bad_configuration_stops_with_a_service_specific_code(installed):
    r = installed({"units": [{"name": "CardReader1", "port": "@sim"}]})
    assert r.returncode == 0, r
    start = log_size()
    wine("net", "start", "kavrod")
    stopped = wait_state("STOPPED")
    assert stopped["WIN32_EXIT_CODE"].startswith("1066 "), stopped  # ERROR_SERVICE_SPECIFIC_ERROR
    assert stopped["SERVICE_EXIT_CODE"].startswith("2 "), stopped
    deadline = time.monotonic() + 30
    while "not in the Windows build" not in open(LOG).read()[start:]:
        assert time.monotonic() < deadline, "the reason is not in the log"
        time.sleep(0.3)
