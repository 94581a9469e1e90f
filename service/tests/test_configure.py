"""Units named on the command line (--unit, --token-file) and the reload of
the configuration on SIGHUP, against real kavrod and kavro-sim processes."""

import json
import signal
import subprocess

import pytest

from conftest import KAVROD, Client, connect, run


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
