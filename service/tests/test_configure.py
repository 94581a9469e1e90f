"""Units named on the command line (--unit, --token-file) and the reload of
the configuration on SIGHUP, against real kavrod and kavro-sim processes."""

import json
import signal
import subprocess

import pytest
import websockets

from conftest import KAVROD, Bus, Client, connect, run


def check(*args):
    return subprocess.run([KAVROD, "--check-config", *args], capture_output=True, text=True,
                          timeout=10)


def test_help_shows_the_unit_option():
    r = subprocess.run([KAVROD, "--help"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r
    assert "--unit PORT[,name=N][,rate=R][,address=A][,profile=P]" in r.stdout, r.stdout
    assert "--unit /dev/serial/by-id/" in r.stdout.replace("\n", " "), r.stdout


def test_units_on_the_command_line_are_served_without_a_file(sim_factory, kavrod_factory):
    front = sim_factory("front")
    # A port with a comma in its name is given as port=, the last item.
    back = sim_factory("odd,name", address=3)
    k = kavrod_factory(args=["--unit", front.link + ",name=Front",
                             "--unit", "name=Back,address=3,port=" + back.link])
    assert k.wait_log(lambda e: e.get("msg") == "listening")["config"] == "the command line"

    async def go():
        for unit in ("Front", "Back"):
            async with connect(k.url(unit)) as ws:
                done = await Client(ws).call("Kavro.QueryState", 1)
                assert done.code == "success", (unit, done)
    run(go())


@pytest.mark.parametrize("args,summary", [
    (["--unit", "/dev/ttyUSB0"], "the command line is valid: 1 unit(s) on 1 port(s)"),
    (["--unit", "/dev/ttyUSB0", "--unit", "/dev/ttyUSB0,name=B,address=1"],
     "the command line is valid: 2 unit(s) on 1 port(s)"),
    # With --config the command line's units replace the file's.
    (["--config", "FILE", "--unit", "/dev/ttyUSB9"], "FILE is valid: 1 unit(s) on 1 port(s)"),
    (["--config", "FILE", "--token-file", "TOKEN"], "FILE is valid: 2 unit(s) on 2 port(s), "
                                                    "listening on 127.0.0.1:5846, token required"),
])
def test_check_config_with_command_line_units(tmp_path, args, summary):
    path = tmp_path / "kavrod.json"
    path.write_text(json.dumps({"units": [{"port": "/dev/ttyUSB0"},
                                          {"port": "/dev/ttyUSB1", "name": "B"}]}))
    token = tmp_path / "token"
    token.write_text("s3cret\n")
    token.chmod(0o600)
    subst = {"FILE": str(path), "TOKEN": str(token)}
    r = check(*[subst.get(a, a) for a in args])
    assert r.returncode == 0, r
    assert r.stdout.startswith("kavrod: " + summary.replace("FILE", str(path))), r.stdout


@pytest.mark.parametrize("args,words", [
    (["--unit", "/dev/ttyUSB0,rate=7"], "units[0].rate must be one of"),
    (["--unit", "/dev/ttyUSB0,address=99"], "units[0].address must be an integer 0 to 15"),
    (["--unit", "/dev/ttyUSB0,colour=red"], "units[0]: unknown field 'colour'"),
    (["--unit", "/dev/ttyUSB0", "--unit", "/dev/ttyUSB1,pollMs=x"], "units[1].pollMs"),
    (["--unit", "/dev/ttyUSB0,rate"], "'rate' is not KEY=VALUE"),
    (["--unit", "/dev/ttyUSB0,address=1,address=2"], "address is given twice"),
    (["--unit", "/dev/ttyUSB0,name=A", "--unit", "/dev/ttyUSB1,name=A"], "used twice"),
    (["--unit", "/dev/ttyUSB0", "--token-file", "/nonexistent/token"],
     "cannot read the token file"),
])
def test_bad_command_line_units_exit_2(tmp_path, args, words):
    for extra in (["--check-config"], ["--listen", "127.0.0.1:0"]):
        r = subprocess.run([KAVROD, *extra, *args], capture_output=True, text=True, timeout=10)
        assert r.returncode == 2, r
        assert words in r.stderr, r.stderr


READ = "CardReader.ReadRawData"


def unit(link, name, **kw):
    return {"name": name, "port": link, "pollMs": 0, "profile": "kavro-sim", **kw}


OUTCOMES = ("configuration reloaded",
            "configuration reload refused: the configuration in force stays")


def outcomes(k):
    return [e for e in list(k.log) if e.get("msg") in OUTCOMES]


def reload(k, path, config):
    """Writes the configuration (None: removes the file), sends SIGHUP and
    waits for the reload's outcome in the log; returns that entry."""
    before = len(outcomes(k))
    if config is None:
        path.unlink()
    else:
        path.write_text(config if isinstance(config, str) else json.dumps(config))
    k.proc.send_signal(signal.SIGHUP)
    k.wait_log(lambda e: len(outcomes(k)) > before, 15)
    return outcomes(k)[before]


async def waiting_read(ws, rid):
    """A card read that waits for a card: acknowledged, and the unit asked for
    the card."""
    c = Client(ws)
    await c.send(READ, rid, {"track2": False})
    await c.until(lambda m: m["header"]["name"] == "CardReader.InsertCardEvent")
    return c


def test_reload_keeps_unchanged_units_and_replaces_the_rest(tmp_path, sim_factory,
                                                            kavrod_factory):
    a, b, c, d = (sim_factory(n, card="none") for n in "abcd")
    first = {"units": [unit(a.link, "A"), unit(b.link, "B"), unit(d.link, "D")]}
    k = kavrod_factory(first)
    path = tmp_path / "kavrod.json"

    async def go():
        async with connect(k.url("A")) as wa, connect(k.url("B")) as wb, \
                connect(k.url("D")) as wd:
            ca, cb = await waiting_read(wa, 1), await waiting_read(wb, 1)
            cd = Client(wd)
            assert (await cd.call("Kavro.QueryState", 1)).code == "success"
            # A stays as it is, B goes, C comes, D gets a bin capacity.
            entry = reload(k, path, {"units": [unit(a.link, "A"), unit(c.link, "C"),
                                               unit(d.link, "D", binCapacity=5)]})
            assert entry["msg"] == "configuration reloaded", entry
            assert (entry["kept"], entry["added"], entry["removed"], entry["changed"]) == \
                (["A"], ["C"], ["B"], ["D"]), entry
            # B's waiting read is told why, then the connection closes: going away.
            done = await cb.until(lambda m: m["header"]["type"] == "completion")
            assert done["header"]["completionCode"] == "canceled", done
            assert "reload" in done["header"]["errorDescription"], done
            with pytest.raises(websockets.ConnectionClosed):
                await cb.until(lambda m: False)
            assert wb.close_code == 1001, wb.close_code
            assert "removed" in wb.close_reason
            # D changed: its client is told to connect again.
            with pytest.raises(websockets.ConnectionClosed):
                await cd.until(lambda m: False)
            assert wd.close_code == 1012, wd.close_code
            # A's connection and its waiting read are still there.
            await ca.send("Common.Cancel", 2)
            done = await ca.until(lambda m: m["header"].get("requestId") == 1
                                  and m["header"]["type"] == "completion")
            assert done["header"]["completionCode"] == "canceled", done
            assert "Common.Cancel" in done["header"]["errorDescription"], done
            assert (await ca.call("Kavro.QueryState", 3)).code == "success"
        for name in ("C", "D"):
            async with connect(k.url(name)) as ws:
                assert (await Client(ws).call("Kavro.QueryState", 1)).code == "success", name
        with pytest.raises(websockets.InvalidStatusCode) as e:
            async with connect(k.url("B")):
                pass
        assert e.value.status_code == 404
    run(go())


def test_a_broken_configuration_is_refused_and_nothing_changes(tmp_path, sim_factory,
                                                               kavrod_factory):
    a = sim_factory("a")
    good = {"units": [unit(a.link, "A")]}
    k = kavrod_factory(good)
    path = tmp_path / "kavrod.json"
    broken = [
        ("{", "not valid JSON"),
        (json.dumps({"units": [unit(a.link, "A", rate=7)]}), "units[0].rate must be one of"),
        (json.dumps({"units": [], "tokenFile": str(tmp_path / "none")}),
         "cannot read the token file"),
    ]

    async def go():
        async with connect(k.url("A")) as ws:
            client = Client(ws)
            for rid, (text, words) in enumerate(broken, 1):
                entry = reload(k, path, text)
                assert entry["level"] == "error", entry
                assert words in entry["error"], entry
                assert (await client.call("Kavro.QueryState", rid)).code == "success"
            # Unreadable: the file is gone.
            entry = reload(k, path, None)
            assert entry["level"] == "error" and str(path) in entry["error"], entry
            assert (await client.call("Kavro.QueryState", 9)).code == "success"
    run(go())


def test_a_new_token_applies_to_the_next_connections(tmp_path, sim_factory, kavrod_factory):
    a = sim_factory("a")
    k = kavrod_factory({"units": [unit(a.link, "A")]})
    token = tmp_path / "token"
    token.write_text("s3cret\n")
    token.chmod(0o600)

    async def go():
        async with connect(k.url("A")) as ws:
            client = Client(ws)
            entry = reload(k, tmp_path / "kavrod.json",
                           {"units": [unit(a.link, "A")], "tokenFile": str(token)})
            assert entry["msg"] == "configuration reloaded" and entry["kept"] == ["A"], entry
            # The connection made before stays; a new one needs the token.
            assert (await client.call("Kavro.QueryState", 1)).code == "success"
            with pytest.raises(websockets.InvalidStatusCode) as e:
                async with connect(k.url("A")):
                    pass
            assert e.value.status_code == 401
            async with connect(k.url("A") + "?token=s3cret") as ws2:
                assert (await Client(ws2).call("Kavro.QueryState", 1)).code == "success"
    run(go())


def test_a_change_to_one_unit_of_a_shared_line_replaces_the_line(tmp_path, sim_factory,
                                                                kavrod_factory):
    left, right, alone = sim_factory("l", address=0), sim_factory("r", address=1), \
        sim_factory("alone")
    bus = Bus(str(tmp_path / "bus"), [left, right])
    try:
        units = [unit(bus.link, "Left", address=0), unit(bus.link, "Right", address=1),
                 unit(alone.link, "Alone")]
        k = kavrod_factory({"units": units})

        async def go():
            async with connect(k.url("Left")) as ws:
                units[1]["pollMs"] = 500
                entry = reload(k, tmp_path / "kavrod.json", {"units": units})
                assert (entry["kept"], entry["changed"]) == (["Alone"], ["Left", "Right"]), entry
                with pytest.raises(websockets.ConnectionClosed):
                    await Client(ws).until(lambda m: False)
                assert ws.close_code == 1012, ws.close_code
            async with connect(k.url("Left")) as ws:
                assert (await Client(ws).call("Kavro.QueryState", 1)).code == "success"
        run(go())
    finally:
        bus.close()


def test_a_simulated_unit_added_by_a_reload_is_started_and_warned_of(tmp_path, sim_factory,
                                                                     kavrod_factory):
    a = sim_factory("a")
    k = kavrod_factory({"units": [unit(a.link, "A")]})
    entry = reload(k, tmp_path / "kavrod.json",
                   {"units": [unit(a.link, "A"), {"name": "Try", "port": "@sim"}]})
    assert entry["added"] == ["Try"], entry
    k.wait_log(lambda e: e.get("unit") == "Try" and e["level"] == "warning"
               and "simulated" in e["msg"])

    async def go():
        async with connect(k.url("Try")) as ws:
            assert (await Client(ws).call("Kavro.QueryState", 1)).code == "success"
    run(go())
