"""What kavrod says about its units: why a unit is not online (in /healthz,
Common.Status and the log), which units are simulated, and a service with no
unit configured yet."""

import fcntl
import grp
import json
import os
import subprocess
import tempfile
import termios
import time
import urllib.request

import pytest

from conftest import KAVROD, Client, connect, run

SIM_WARNING = "simulated unit: commands do not reach any hardware"


def get_json(k, path):
    with urllib.request.urlopen(f"http://{k.address}{path}", timeout=5) as r:
        assert r.headers.get("Content-Type") == "application/json"
        return json.loads(r.read().decode())


def health(k):
    return {u["name"]: u for u in get_json(k, "/healthz")["units"]}


async def statuses(k, names):
    out = {}
    for name in names:
        async with connect(k.url(name)) as ws:
            p = await Client(ws).call("Common.Status", 1)
            out[name] = p["kavro"] | {"device": p["common"]["device"]}
    return out


def warnings_for(k, unit):
    return [e for e in k.log if e.get("level") == "warning" and e.get("msg") == "unit status"
            and e.get("unit") == unit]


def wait_health(k, name, predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        u = health(k)[name]
        if predicate(u):
            return u
        assert time.monotonic() < deadline, u
        time.sleep(0.1)


def hold(path, how):
    """Another program holding a serial port: with the advisory lock, or with
    the terminal's exclusive flag."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    if how == "lock":
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    else:
        fcntl.ioctl(fd, termios.TIOCEXCL)
    return fd


def test_every_reason_a_unit_is_not_online(sim_factory, kavrod_factory, tmp_path):
    (tmp_path / "a-directory").mkdir()
    (tmp_path / "a-file").write_text("not a serial port\n")
    locked, exclusive = sim_factory("locked"), sim_factory("exclusive")
    held = [hold(locked.link, "lock"), hold(exclusive.link, "exclusive")]
    healthy = sim_factory("healthy")
    cases = [
        # (unit, port, pollMs, device, reason, words of the detail)
        ("Gone", str(tmp_path / "missing"), 0, "noDevice", "noSuchDevice",
         ["no such device", str(tmp_path / "missing"), "No such file or directory"]),
        ("Directory", str(tmp_path / "a-directory"), 0, "noDevice", "notASerialPort",
         ["not a serial port", "Is a directory"]),
        ("File", str(tmp_path / "a-file"), 0, "noDevice", "notASerialPort",
         ["not a serial port", str(tmp_path / "a-file")]),
        ("Locked", locked.link, 0, "noDevice", "busy", ["held by another program"]),
        ("Exclusive", exclusive.link, 0, "noDevice", "busy", ["held by another program"]),
        # Nobody answers at address 5 of this line.
        ("Silent", sim_factory("silent").link, 0, "offline", "noReply",
         ["no valid reply", "address 5"]),
        # The probe after the open gets a reply with a wrong block check.
        ("Noisy", sim_factory("noisy", faults=["bad-bcc"]).link, 0, "hardwareError",
         "badBlockCheck", ["block check"]),
        ("Healthy", healthy.link, 100, "online", None, []),
    ]
    units = [{"name": n, "port": p, "pollMs": ms, "address": 5 if n == "Silent" else 0}
             for n, p, ms, *_ in cases]
    k = kavrod_factory({"units": units})
    try:
        for name, _, _, device, reason, _ in cases:
            wait_health(k, name, lambda u, d=device, r=reason: u["device"] == d
                        and u["reason"] == r)
        for name, _, _, _, reason, _ in cases:
            if reason is not None:
                k.wait_log(lambda e, n=name: e.get("level") == "warning" and e.get("unit") == n)
        time.sleep(2.5)  # two or three reopens of the ports that fail
        seen = health(k)
        status = run(statuses(k, [c[0] for c in cases]))
        for name, _, _, device, reason, words in cases:
            h, s = seen[name], status[name]
            assert (h["device"], h["reason"], h["simulated"]) == (device, reason, False), h
            assert (s["device"], s["reason"]) == (device, reason), s
            assert s["detail"] == h["detail"]
            for w in words:
                assert w in h["detail"], (name, w, h["detail"])
            logged = warnings_for(k, name)
            if reason is None:
                assert h["detail"] is None and logged == []
                continue
            # Logged when it became so, not at every retry.
            assert [(e["device"], e["reason"], e["detail"]) for e in logged] == [
                (device, reason, h["detail"])], (name, logged)

        # Unplugged: the hang-up, and what the reopen meets since.
        healthy.proc.kill()
        healthy.proc.wait(timeout=10)
        h = wait_health(k, "Healthy", lambda u: u["device"] == "noDevice")
        assert h["reason"] == "hangUp" and "hung up" in h["detail"], h
        s = run(statuses(k, ["Healthy"]))["Healthy"]
        assert s["reason"] == "hangUp", s
        k.wait_log(lambda e: e.get("unit") == "Healthy" and e.get("reason") == "hangUp")
        os.unlink(healthy.link)
        h = wait_health(k, "Healthy", lambda u: "no such device" in u["detail"])
        assert h["reason"] == "hangUp", h
    finally:
        for fd in held:
            os.close(fd)
    assert get_json(k, "/healthz")["status"] == "degraded"


def test_permission_denied_names_the_group(sim_factory, kavrod_factory, tmp_path):
    """A service user who may not open the device: run as nobody when the
    test runs as root (mode bits do not stop root), else a file without
    permissions."""
    if os.geteuid() == 0:
        sim = sim_factory("unit")
        port, user = os.path.realpath(sim.link), "nobody"
        group = " " + grp.getgrgid(os.stat(port).st_gid).gr_name + "?"
    else:
        port, user, group = str(tmp_path / "no-access"), None, ""
        open(port, "w").close()
        os.chmod(port, 0)
    # Where the service's user can read its configuration.
    shared = tempfile.TemporaryDirectory(prefix="kavrod-shared-")
    os.chmod(shared.name, 0o755)
    config = os.path.join(shared.name, "kavrod.json")
    with open(config, "w") as f:
        json.dump({"units": [{"name": "CardReader1", "port": port}]}, f)
    os.chmod(config, 0o644)
    try:
        k = kavrod_factory(args=["--config", config], user=user)
    finally:
        shared.cleanup()
    h = wait_health(k, "CardReader1", lambda u: u["reason"] not in (None, "opening"))
    assert h["reason"] == "permissionDenied", h
    assert "is the service's user in the device's group" in h["detail"], h
    assert group in h["detail"] and port in h["detail"], h
    k.wait_log(lambda e: e.get("level") == "warning" and e.get("unit") == "CardReader1")
    (logged,) = warnings_for(k, "CardReader1")
    assert logged["reason"] == "permissionDenied"


@pytest.mark.parametrize("embedded", [True, False])
def test_simulated_units_are_marked(sim_factory, kavrod_factory, embedded):
    if embedded:
        k, real = kavrod_factory(), None
    else:
        real = sim_factory()
        k = kavrod_factory({"units": [
            {"name": "CardReader1", "port": "@sim"},
            {"name": "Real", "port": real.link}]})
    simulated = {"CardReader1": True} | ({} if embedded else {"Real": False})

    async def body():
        for name, flag in simulated.items():
            async with connect(k.url(name)) as ws:
                c = Client(ws)
                assert (await c.call("Common.Status", 1))["kavro"]["simulated"] is flag
                assert (await c.call("Common.Capabilities", 2))["kavro"]["simulated"] is flag

    run(body())
    assert {n: u["simulated"] for n, u in health(k).items()} == simulated
    k.wait_log(lambda e: e.get("msg") == SIM_WARNING)
    warned = [e for e in k.log if e.get("msg") == SIM_WARNING]
    assert [(e["level"], e["unit"]) for e in warned] == [("warning", "CardReader1")]


def test_a_service_without_units_says_what_to_add(kavrod_factory, tmp_path):
    printed = subprocess.run([KAVROD, "--print-default-config"], capture_output=True, text=True,
                             timeout=10, check=True).stdout
    packaged = json.loads(printed)
    assert packaged["units"] == [] and packaged["listen"] == "127.0.0.1:5846"
    path = tmp_path / "kavrod.json"
    path.write_text(printed)
    r = subprocess.run([KAVROD, "--config", str(path), "--check-config"], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 0, r
    assert f'add one to "units" in {path}' in r.stdout

    k = kavrod_factory(args=["--config", str(path)])
    k.wait_log(lambda e: e.get("msg") == "no units")
    (warning,) = [e for e in k.log if e.get("msg") == "no units"]
    assert warning["level"] == "warning" and warning["config"] == str(path)
    assert f'add one to "units" in {path}' in warning["advice"]
    h = get_json(k, "/healthz")
    assert h["status"] == "noUnits" and h["units"] == []
    assert str(path) in h["message"]

    async def body():
        async with connect(k.url()) as ws:
            p = await Client(ws).call("ServicePublisher.GetServices", 1)
            assert p.code == "success" and p["services"] == []

    run(body())
