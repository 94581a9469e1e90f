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
from conftest import Client, connect, run, sim_factory  # noqa: E402,F401

PREFIX = os.environ["KAVRO_WINEPREFIX"]
EXE = os.environ["KAVROD_EXE"]
LOG = os.path.join(PREFIX, "drive_c", "ProgramData", "Kavro", "kavrod.log")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
ENV.pop("DISPLAY", None)


def wine(*args, timeout=120):
    return subprocess.run(["wine", *args], capture_output=True, text=True, env=ENV,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def winepath(path):
    return subprocess.run(["winepath", "-w", str(path)], capture_output=True, text=True,
                          env=ENV, check=True).stdout.strip()


def query():
    """sc query's fields, e.g. {"STATE": "4  RUNNING", "SERVICE_EXIT_CODE": "0  (0x0)"},
    or None when the service is not there."""
    r = wine("sc", "query", "kavrod")
    if r.returncode != 0:
        return None
    fields = {}
    for line in r.stdout.splitlines():
        if ":" in line:
            key, value = line.split(":", 1)
            fields[key.strip()] = value.strip()
    return fields


def wait_state(word, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        q = query()
        if q and q.get("STATE", "").endswith(word):
            return q
        assert time.monotonic() < deadline, f"service never {word}: {q}"
        time.sleep(0.5)


def log_lines(start):
    with open(LOG, "rb") as f:
        f.seek(start)
        return [json.loads(l) for l in f.read().decode().splitlines() if l.startswith("{")]


def log_size():
    return os.path.getsize(LOG) if os.path.exists(LOG) else 0


def wait_log(start, msg, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        for e in log_lines(start) if os.path.exists(LOG) else []:
            if e.get("msg") == msg:
                return e
        assert time.monotonic() < deadline, f"no {msg!r} in the log"
        time.sleep(0.3)


@pytest.fixture
def keepalive():
    """Wine ends the services once the prefix's last ordinary process exits:
    one waits here for the test's length."""
    p = subprocess.Popen(["wine", "cmd", "/c", "ping -n 600 127.0.0.1 > nul"], env=ENV,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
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

    async def body():
        async with connect(f"ws://{listening['address']}/xfs4iot/v1.0/CardReader1") as ws:
            c = Client(ws)
            status = await c.call("Common.Status", 1)
            assert status["common"]["device"] == "online", status
            state = await c.call("Kavro.QueryState", 2)
            assert state.code == "success" and state["trace"], state

    run(body())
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
