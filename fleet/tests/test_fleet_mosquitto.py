"""The fleet page against Debian's Mosquitto with the shipped ACL, over its
WebSocket listener (beside the plain one the kiosk uses). Mosquitto grants
every subscription and drops, without a word, a publish the account may not
make: the page learns its right to command from whether its test message to
a command topic comes back."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_fleet import ACCOUNTS, PAGE, Kiosk, login  # noqa: E402
from browser import Browser  # noqa: E402
from rig import KAVRO_SIM, SimUnit, free_port  # noqa: E402

ACL = os.path.join(HERE, "..", "broker", "acl")


class Mosquitto:
    def __init__(self, tmp):
        passwd = os.path.join(tmp, "passwd")
        users = dict(ACCOUNTS["kiosks"], **{u: o["password"] for u, o in ACCOUNTS["operators"].items()})
        for i, (user, password) in enumerate(users.items()):
            subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [passwd, user, password],
                           check=True, capture_output=True)
        acl = os.path.join(tmp, "acl")
        shutil.copyfile(ACL, acl)
        self.tcp, self.ws = free_port(), free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.tcp} 127.0.0.1\n"
                    f"listener {self.ws} 127.0.0.1\nprotocol websockets\n"
                    f"allow_anonymous false\npassword_file {passwd}\nacl_file {acl}\npersistence false\n")
        # Started as root, mosquitto runs as user mosquitto: its files must be readable.
        for p in (passwd, acl, conf):
            os.chmod(p, 0o644)
        self.log = open(os.path.join(tmp, "mosquitto.log"), "w")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        for port in (self.tcp, self.ws):
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if self.proc.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError("mosquitto did not start: " + open(self.log.name).read())
                    time.sleep(0.1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        self.log.close()


@pytest.fixture(scope="module")
def rig():
    if not shutil.which("mosquitto") and not os.path.exists("/usr/sbin/mosquitto"):
        if os.environ.get("CI"):
            pytest.fail("needs mosquitto (scripts/deps/fleet.txt)")
        pytest.skip("needs mosquitto (scripts/deps/fleet.txt)")
    tmp = tempfile.mkdtemp(prefix="kavro-fleet-mosquitto-")
    os.chmod(tmp, 0o755)
    broker = Mosquitto(tmp)
    sim = SimUnit(KAVRO_SIM, os.path.join(tmp, "a1")).start()
    kiosk = Kiosk(tmp, broker, "a", [{"name": "A1", "port": sim.link, "pollMs": 200, "profile": "kavro-sim"}], True)
    browser = Browser().start()
    browser.viewport(1400, 1000)

    class Rig:
        pass

    r = Rig()
    r.browser = browser
    r.url = (f"file://{os.path.abspath(PAGE)}/index.html?broker="
             + urllib.parse.quote(f"ws://127.0.0.1:{broker.ws}/mqtt") + "#a/A1")
    yield r
    browser.close()
    kiosk.stop()
    sim.stop()
    broker.stop()
    shutil.rmtree(tmp, ignore_errors=True)


def answer(b):
    # Once the unit is online: the account's answer, or commands enabled.
    b.wait("document.querySelector('#detail').dataset.unit === 'A1' && "
           "(['account', 'no-answer'].includes(document.querySelector('#d-reason').dataset.reason) || "
           "document.querySelector('#d-commands').dataset.enabled === 'true')", 60, what="the account's answer")


def test_a_viewer_is_told_it_may_not_command_and_an_operator_commands(rig):
    b = rig.browser
    login(b, "viewer", ACCOUNTS["operators"]["viewer"]["password"], rig.url)
    answer(b)
    assert b.js("document.querySelector('#d-reason').dataset.reason") == "account"
    assert b.js("[...document.querySelectorAll('#d-commands button')].every(x => x.disabled)")

    login(b, "operator", ACCOUNTS["operators"]["operator"]["password"], rig.url)
    answer(b)
    assert b.js("document.querySelector('#d-commands').dataset.enabled") == "true", \
        b.js("document.querySelector('#d-reason').textContent")
    b.wait("document.querySelector('#d-kavro form[data-command=\"Kavro.QueryState\"]')", 30, what="the Kavro commands")
    b.click('#d-kavro form[data-command="Kavro.QueryState"] button')
    query = "document.querySelector('#d-sent li[data-name=\"Kavro.QueryState\"]')"
    b.wait(f"{query} && {query}.dataset.state !== 'pending'", 30, what="the query's completion")
    assert b.js(f"{query}.dataset.state") == "success", b.js(f"{query}.textContent")
