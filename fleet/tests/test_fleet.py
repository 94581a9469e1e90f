"""The fleet page in Debian's headless Chromium, opened from file://, over
the tests' broker (aedes, with the kiosks' and operators' rules) and three
real kiosks: kavrod processes for sites a, b and c over kavro-sim units on
pseudo-terminals. Site a takes commands from the broker; b and c do not.

  a/A1  a profile that reads the card at the slot as "jammed", no card yet
  a/A2  the simulated unit's profile, a bin of 1 card, a card at the slot
  b/B1  the simulated unit's profile
  c/C1  the simulated unit's profile; its kiosk is killed at the end

The tests run in file order and share one page, as an operator's session
would: the state each one leaves is the next one's start.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "browser"))
from browser import Browser  # noqa: E402
from rig import KAVRO_SIM, KAVROD, SimUnit, free_port  # noqa: E402

_BUILD = os.path.join(HERE, "..", "..", "build", "default")
PAGE = os.environ.get("KAVRO_FLEET_PAGE", os.path.join(_BUILD, "fleet", "page"))
NODE = os.environ.get("KAVRO_NODE", "node")
MODULES = os.environ.get("KAVRO_FLEET_MODULES", os.path.join(HERE, "..", "node_modules"))

ACCOUNTS = {
    "kiosks": {"a": "pw-a", "b": "pw-b", "c": "pw-c"},
    "operators": {
        "operator": {"password": "pw-op", "commands": True},
        "viewer": {"password": "pw-view", "commands": False},
    },
}
JAMMING = {"mediaByte": 0, "media": {"0x30": "notPresent", "0x31": "jammed", "0x32": "present"},
           "binCountByte": 5, "codes": {"E": "noMedia", "D": "disabled"}}


class Broker:
    def __init__(self, tmp):
        accounts = os.path.join(tmp, "accounts.json")
        with open(accounts, "w") as f:
            json.dump(ACCOUNTS, f)
        env = dict(os.environ, NODE_PATH=MODULES)
        self.log = open(os.path.join(tmp, "broker.log"), "wb")
        self.proc = subprocess.Popen([NODE, os.path.join(HERE, "broker.mjs"), "--accounts", accounts],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log,
                                     cwd=os.path.dirname(MODULES), env=env)
        ports = json.loads(self.proc.stdout.readline() or "null")
        if not ports:
            raise RuntimeError("the broker did not start: " + open(self.log.name).read())
        self.tcp, self.ws = ports["tcp"], ports["ws"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)
        self.log.close()


class Kiosk:
    """One kavrod reporting its units to the broker as site NAME."""

    def __init__(self, tmp, broker, name, units, commands):
        self.name = name
        self.log_path = os.path.join(tmp, f"kavrod-{name}.log")
        creds = os.path.join(tmp, f"creds-{name}.json")
        fd = os.open(creds, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"username": name, "password": ACCOUNTS["kiosks"][name]}, f)
        config = os.path.join(tmp, f"kavrod-{name}.json")
        with open(config, "w") as f:
            json.dump({"listen": f"127.0.0.1:{free_port()}", "profiles": {"jamming": JAMMING}, "units": units}, f)
        args = [KAVROD, "--config", config, "--mqtt", f"mqtt://127.0.0.1:{broker.tcp}", "--site", name,
                "--mqtt-credentials", creds] + (["--mqtt-commands"] if commands else [])
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)


def mqtt_pub(broker, user, topic, message):
    """mosquitto_pub at QoS 1; returns its exit status (a broker that
    refuses the publish closes the connection)."""
    return subprocess.run(["mosquitto_pub", "-p", str(broker.tcp), "-u", user,
                           "-P", ACCOUNTS["kiosks"].get(user) or ACCOUNTS["operators"][user]["password"],
                           "-q", "1", "-t", topic, "-m", message],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20).returncode


class Subscriber:
    """mosquitto_sub on a topic, once its subscription holds: it subscribes
    to a command topic of no kiosk too and waits for its own probe there."""

    PROBE = "kavro/nosite/probe/command"

    def __init__(self, broker, user, topic):
        self.proc = subprocess.Popen(["mosquitto_sub", "-p", str(broker.tcp), "-u", user, "-P",
                                      ACCOUNTS["operators"][user]["password"], "-q", "1", "-v",
                                      "-t", topic, "-t", self.PROBE],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 30
        while True:
            assert time.monotonic() < deadline, "mosquitto_sub did not subscribe"
            assert mqtt_pub(broker, user, self.PROBE, "probe") == 0
            try:
                if self.lines.get(timeout=1) == f"{self.PROBE} probe":
                    break
            except queue.Empty:
                pass

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next(self, timeout):
        """The next message other than a probe, as "topic payload"."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if not line.startswith(self.PROBE + " "):
                return line

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture(scope="module")
def rig():
    if not os.path.isfile(os.path.join(PAGE, "vendor", "mqtt.min.js")):
        pytest.fail(f"the page is not built in {PAGE}")
    tmp = tempfile.mkdtemp(prefix="kavro-fleet-")
    os.chmod(tmp, 0o755)
    broker = Broker(tmp)
    sims = {
        "A1": SimUnit(KAVRO_SIM, os.path.join(tmp, "a1"), "--card", "none").start(),
        "A2": SimUnit(KAVRO_SIM, os.path.join(tmp, "a2"), "--card", "front", "--enabled").start(),
        "B1": SimUnit(KAVRO_SIM, os.path.join(tmp, "b1")).start(),
        "C1": SimUnit(KAVRO_SIM, os.path.join(tmp, "c1")).start(),
    }

    def u(name, **extra):
        return {"name": name, "port": sims[name].link, "pollMs": 200, "profile": "kavro-sim", **extra}

    kiosks = {
        "a": Kiosk(tmp, broker, "a", [u("A1", profile="jamming"), u("A2", binCapacity=1, binThreshold=1)], True),
        "b": Kiosk(tmp, broker, "b", [u("B1")], False),
        "c": Kiosk(tmp, broker, "c", [u("C1")], False),
    }
    browser = Browser().start()
    browser.viewport(1400, 1000)

    class Rig:
        pass

    r = Rig()
    r.tmp, r.broker, r.sims, r.kiosks, r.browser = tmp, broker, sims, kiosks, browser
    r.url = f"file://{os.path.abspath(PAGE)}/index.html?broker=" + urllib.parse.quote(f"ws://127.0.0.1:{broker.ws}/mqtt")
    yield r
    browser.close()
    for k in kiosks.values():
        k.stop()
    for s in sims.values():
        s.stop()
    broker.stop()
    shutil.rmtree(tmp, ignore_errors=True)


def login(b, user, password, url):
    b.navigate(url)
    b.wait("document.querySelector('#user') !== null")
    if b.js("document.querySelector('#settings').hidden"):
        b.click("#settings-toggle")
    b.fill("#user", user)
    b.fill("#password", password)
    b.click("#connect")


def row(site, unit, attr="dataset.state"):
    return f"document.querySelector('#rows tr[data-site=\"{site}\"][data-unit=\"{unit}\"]')?.{attr}"


def settled(b):
    b.wait("document.body.dataset.pending === '0'")


def shown_rows(b):
    return b.js("[...document.querySelectorAll('#rows tr.row')].map(r => r.dataset.site + '/' + r.dataset.unit)")


# ---- the broker's address and account --------------------------------------

@pytest.mark.parametrize("broker, says, address_keeps", [
    ("http://127.0.0.1:1/mqtt", "must start ws:// or wss://", "http"),
    ("ws://joe:secret@127.0.0.1:1/mqtt", "credentials do not belong", "127.0.0.1"),
    ("not a url", "not a broker address", "not"),
])
def test_a_bad_broker_address_is_refused_with_a_reason(rig, broker, says, address_keeps):
    b = rig.browser
    b.navigate(f"file://{os.path.abspath(PAGE)}/index.html?broker=" + urllib.parse.quote(broker))
    b.wait("document.querySelector('#notice').textContent", what="the notice")
    assert says in b.js("document.querySelector('#notice').textContent")
    assert b.js("document.querySelector('#conn').dataset.conn") != "connected"
    # Credentials never stay in the address, nor anywhere the page keeps.
    assert "secret" not in b.js("location.href") and "joe" not in b.js("location.href")
    assert address_keeps in urllib.parse.unquote(b.js("location.search"))
    b.collect()
    assert not [r for r in b.requests if r.startswith("ws")], b.requests


@pytest.mark.parametrize("user, password, says", [
    ("operator", "wrong", "bad user name or password"),
    ("nobody", "pw-op", "bad user name or password"),
])
def test_a_refused_account_says_so(rig, user, password, says):
    b = rig.browser
    login(b, user, password, rig.url)
    b.wait(f"document.querySelector('#notice').textContent.includes('{says}')", what=says)
    assert b.js("window.kavroFleet.stats().connected") is False
    # The password is kept for this tab only.
    assert b.js("localStorage.length") == 0
    assert password not in b.js("location.href")


def test_an_unreachable_broker_says_so(rig):
    b = rig.browser
    login(b, "operator", "pw-op", f"file://{os.path.abspath(PAGE)}/index.html?broker="
          + urllib.parse.quote(f"ws://127.0.0.1:{free_port()}/mqtt"))
    b.wait("document.querySelector('#notice').textContent.includes('not reachable')", what="not reachable")


def test_a_served_page_defaults_to_its_own_host(rig):
    """Served over http with no broker named, the page tries ws://<its
    host>:<config.js port><path>."""
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)], cwd=PAGE,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        b = rig.browser
        deadline = time.monotonic() + 20
        while True:
            try:
                b.navigate(f"http://127.0.0.1:{port}/index.html")
                if b.js("document.querySelector('#user') !== null"):
                    break
            except Exception:
                pass
            assert time.monotonic() < deadline, "the static server did not answer"
            time.sleep(0.2)
        b.collect()
        if b.js("document.querySelector('#settings').hidden"):
            b.click("#settings-toggle")
        b.fill("#broker", "")
        b.fill("#user", "operator")
        b.fill("#password", "pw-op")
        b.click("#connect")
        # The attempt itself is the answer, whatever listens there (if anything).
        b.wait("document.querySelector('#conn').dataset.conn !== 'idle'", what="a connection attempt")
        deadline = time.monotonic() + 20
        while not any(r.startswith("ws://127.0.0.1:9001/mqtt") for r in b.requests):
            assert time.monotonic() < deadline, b.requests
            time.sleep(0.2)
            b.collect()
        b.js("(window.kavroFleet.disconnect(), 0)")
    finally:
        server.terminate()
        server.wait(10)


# ---- the fleet ---------------------------------------------------------------

def test_every_site_and_unit_appears_online(rig):
    b = rig.browser
    login(b, "operator", "pw-op", rig.url)
    b.wait("window.kavroFleet.stats().connected")
    b.wait("window.kavroFleet.stats().sitesOnline === 3 && window.kavroFleet.stats().units === 4", 30,
           what="3 sites and 4 units")
    for site, unit in (("a", "A1"), ("a", "A2"), ("b", "B1"), ("c", "C1")):
        b.wait(f"{row(site, unit)} === 'online'", 30, what=f"{site}/{unit} online")
    settled(b)
    assert b.js("document.querySelector('#n-sites-online').textContent") == "3"
    assert b.js("document.querySelector('#n-online').textContent") == "4"
    assert b.js("document.querySelector('#n-sites-offline').textContent") == "0"
    s = b.js("window.kavroFleet.stats()")
    assert s["messages"] >= 7 and s["renders"] >= 1 and s["pending"] == 0, s
    assert s["maxRenderMs"] >= s["lastRenderMs"] >= 0 and s["totalRenderMs"] >= s["maxRenderMs"], s


def test_sorting_and_search(rig):
    b = rig.browser
    assert shown_rows(b) == ["a/A1", "a/A2", "b/B1", "c/C1"]
    b.click('.sort[data-sort="name"]')
    settled(b)
    assert shown_rows(b) == ["c/C1", "b/B1", "a/A2", "a/A1"]
    b.click('.sort[data-sort="name"]')
    for text, expect in (("A2", ["a/A2"]), ("b", ["b/B1"]), ("c1", ["c/C1"]), ("zz", []), ("", ["a/A1", "a/A2", "b/B1", "c/C1"])):
        b.fill("#search", text)
        b.wait(f"document.querySelector('#count').textContent.startsWith('{len(expect)} of')", what=text)
        settled(b)
        assert shown_rows(b) == expect, text


def test_a_jammed_unit_and_a_full_bin_are_counted_and_filtered(rig):
    b = rig.browser
    # A card at A1's slot reads as jammed under its profile.
    rig.sims["A1"].proc.send_signal(signal.SIGUSR1)
    b.wait("document.querySelector('#n-jammed').textContent === '1'", 30, what="one jammed")
    assert b.js(row("a", "A1", "dataset.media")) == "jammed"
    # A2's card captured from the page fills its bin of one.
    b.driver.get(rig.url + "#a/A2")
    b.wait("document.querySelector('#d-commands').dataset.enabled === 'true'", 30, what="commands enabled on a/A2")
    b.fill('form[data-command="CardReader.Move"] select', "unit1")
    b.click('form[data-command="CardReader.Move"] button')
    b.wait("document.querySelector('#confirm').open", what="the confirmation")
    assert "capture the card into the bin" in b.js("document.querySelector('#confirm-text').textContent")
    b.click("#confirm-cancel")  # no: nothing is sent
    b.wait("!document.querySelector('#confirm').open")
    assert b.js("document.querySelectorAll('#d-sent li').length") == 0
    b.click('form[data-command="CardReader.Move"] button')
    b.wait("document.querySelector('#confirm').open")
    b.click("#confirm-ok")
    move = "document.querySelector('#d-sent li[data-name=\"CardReader.Move\"]')"
    b.wait(f"{move} && {move}.dataset.state !== 'pending'", 30, what="the capture's completion")
    assert b.js(f"{move}.dataset.state") == "success", b.js(f"{move}.textContent")
    b.wait("document.querySelector('#n-bin').textContent === '1'", 30, what="one bin full")
    assert b.js(row("a", "A2", "dataset.bin")) == "full"
    settled(b)
    for fig, expect in (("#sum-jammed", ["a/A1"]), ("#sum-bin", ["a/A2"]),
                        ("#sum-online", ["a/A1", "a/A2", "b/B1", "c/C1"]), ("#sum-offline", [])):
        b.click(fig)
        settled(b)
        assert b.js(f"document.querySelector('{fig}').getAttribute('aria-pressed')") == "true"
        assert shown_rows(b) == expect, fig
        b.click(fig)  # again: the filter is off
        settled(b)
        assert len(shown_rows(b)) == 4


def test_a_reset_shows_its_completion_and_trace(rig):
    b = rig.browser
    b.driver.execute_script("location.hash = 'a/A1'")
    b.wait("document.querySelector('#detail').dataset.unit === 'A1' && "
           "document.querySelector('#d-commands').dataset.enabled === 'true'", 30, what="a/A1's commands")
    # The kiosk's own commands, from its capabilities.
    b.wait("document.querySelector('#d-kavro form[data-command=\"Kavro.QueryState\"]')", 30, what="the Kavro commands")
    assert b.js("document.querySelector('#d-kavro form[data-command=\"Kavro.SetBaud\"] select[name=baud]').options.length") > 1
    b.click('#d-kavro form[data-command="Kavro.QueryState"] button')
    query = "document.querySelector('#d-sent li[data-name=\"Kavro.QueryState\"]')"
    b.wait(f"{query} && {query}.dataset.state !== 'pending'", 30, what="the query's completion")
    assert b.js(f"{query}.dataset.state") == "success", b.js(f"{query}.textContent")
    b.click('form[data-command="CardReader.Reset"] button')  # to currentPosition: no confirmation
    done = "document.querySelector('#d-sent li[data-name=\"CardReader.Reset\"]')"
    b.wait(f"{done}?.dataset.state === 'success'", 30, what="the reset's completion")
    assert b.js(f"{done}.dataset.code") == "success"
    trace = b.js(f"{done}.querySelector('pre.trace').textContent")
    assert trace.strip(), "the completion's trace"
    request_id = b.js(f"{done}.dataset.requestId")
    b.wait(f"document.querySelector('#d-traces figure[data-request-id=\"{request_id}\"]')", what="the trace panel")
    assert b.js("document.querySelectorAll('#d-events li').length") >= 1


@pytest.mark.parametrize("site, unit, reason, says", [
    ("b", "B1", "no-mqtt-commands", "runs without --mqtt-commands"),
    ("c", "C1", "no-mqtt-commands", "runs without --mqtt-commands"),
])
def test_commands_are_disabled_with_the_reason(rig, site, unit, reason, says):
    b = rig.browser
    b.driver.execute_script(f"location.hash = '{site}/{unit}'")
    b.wait(f"document.querySelector('#detail').dataset.unit === '{unit}' && "
           f"document.querySelector('#d-reason').dataset.reason === '{reason}'", 30, what=reason)
    assert says in b.js("document.querySelector('#d-reason').textContent")
    assert b.js("[...document.querySelectorAll('#d-commands button')].every(x => x.disabled)")


def test_hostile_names_and_fields_are_shown_as_text(rig):
    b = rig.browser
    ignored = b.js("window.kavroFleet.stats().ignored")
    evil = '<img src=x onerror="window.pwned=1">'
    status = {"common": {"device": evil}, "cardReader": {"media": "<b>jammed</b>"},
              "kavro": {"binCount": 3, "binStatus": "<script>window.pwned=2</script>", "note": evil}}
    assert mqtt_pub(rig.broker, "b", f"kavro/b/{evil}/status", json.dumps(status)) == 0
    for bad in ("{not json", "[1, 2]", json.dumps({"common": {"device": 7}})):
        assert mqtt_pub(rig.broker, "b", "kavro/b/B9/status", bad) == 0
    b.wait(f"[...document.querySelectorAll('#rows tr.row')].some(r => r.dataset.unit === {json.dumps(evil)})", 30,
           what="the hostile unit")
    hostile = f"[...document.querySelectorAll('#rows tr.row')].find(r => r.dataset.unit === {json.dumps(evil)})"
    assert b.js(f"{hostile}.querySelector('.unit').textContent") == evil
    assert b.js(f"{hostile}.querySelector('.state').textContent") == evil
    b.driver.execute_script("location.hash = arguments[0]", "b/" + urllib.parse.quote(evil, safe=""))
    b.wait("document.querySelector('#detail').dataset.unit === " + json.dumps(evil))
    settled(b)
    assert evil in b.js("document.querySelector('#d-status').textContent")
    assert b.js("document.querySelectorAll('#rows img, #detail img, #rows script, #detail script').length") == 0
    assert b.js("window.pwned") is None
    # Only the hostile unit arrived: the malformed ones are counted, not kept.
    assert b.js("[...document.querySelectorAll('#rows tr.row')].some(r => r.dataset.unit === 'B9')") is False
    b.wait(f"window.kavroFleet.stats().ignored >= {ignored + 3}", what="three malformed messages counted")


MANY = r"""
const mqtt = require('mqtt');
const [port, n] = process.argv.slice(1).map(Number);
const c = mqtt.connect(`mqtt://127.0.0.1:${port}`, { username: 'b', password: 'pw-b', protocolVersion: 4 });
c.on('connect', async () => {
  for (let i = 0; i < n; i++) {
    const status = { common: { device: i % 2 ? 'online' : 'offline' }, cardReader: { media: 'notPresent' },
                     kavro: { binCount: 0, binStatus: 'ok' }, since: new Date(Date.now() - i * 1000).toISOString() };
    await c.publishAsync(`kavro/b/many-${String(i).padStart(4, '0')}/status`, JSON.stringify(status), { qos: 1 });
  }
  c.end(false, () => process.exit(0));
});
c.on('error', (e) => { console.error(e.message); process.exit(1); });
"""


def test_many_units_draw_only_the_rows_in_view(rig):
    b = rig.browser
    n = 1000
    offline = int(b.js("document.querySelector('#n-offline').textContent"))
    subprocess.run([NODE, "-e", MANY, str(rig.broker.tcp), str(n)], check=True, timeout=60,
                   env=dict(os.environ, NODE_PATH=MODULES))
    b.wait(f"window.kavroFleet.stats().units >= {n + 4}", 30, what=f"{n} more units")
    settled(b)
    assert b.js("document.querySelector('#n-offline').textContent") == str(offline + n // 2)
    # As few rows in a narrow window, where the detail goes under the table,
    # and on a phone: the table's box never grows to hold every row.
    for width, height in [(1400, 1000), (800, 600), (390, 844)]:
        b.viewport(width, height)
        b.fill("#search", "many-")
        settled(b)
        drawn = b.js("document.querySelectorAll('#rows tr.row').length")
        assert 0 < drawn < 100, (width, height, drawn)
        b.fill("#search", "")
        settled(b)
    b.viewport(1400, 1000)
    # The last row is reached by scrolling; the table stays a few rows.
    b.fill("#search", "many-")
    b.wait(f"document.querySelector('#count').textContent.startsWith('{n} of')")
    b.js("(document.querySelector('#scroller').scrollTop = 1e9, 0)")
    b.wait("[...document.querySelectorAll('#rows tr.row')].some(r => r.dataset.unit === 'many-0999')",
           what="the last row drawn")
    assert b.js("document.querySelectorAll('#rows tr.row').length") < 100
    # Longest in its state first: many-0999 began 999 s ago.
    b.js("(document.querySelector('#scroller').scrollTop = 0, 0)")
    b.click('.sort[data-sort="since"]')
    settled(b)
    assert shown_rows(b)[0] == "b/many-0999"
    b.click('.sort[data-sort="name"]')
    b.fill("#search", "")
    settled(b)


def test_a_viewer_cannot_command(rig):
    b = rig.browser
    # The hostile unit's retained status is cleared by its own kiosk account.
    subprocess.run(["mosquitto_pub", "-p", str(rig.broker.tcp), "-u", "b", "-P", "pw-b", "-r", "-n",
                    "-t", 'kavro/b/<img src=x onerror="window.pwned=1">/status'], check=True, timeout=20)
    login(b, "viewer", "pw-view", rig.url + "#a/A1")
    b.wait("window.kavroFleet.stats().connected")
    # The reason changes as the unit's status and then the broker's answer
    # come in: wait for a final one.
    b.wait("['account', 'no-answer'].includes(document.querySelector('#d-reason').dataset.reason) || "
           "document.querySelector('#d-commands').dataset.enabled === 'true'", 30, what="the account's answer")
    assert b.js("document.querySelector('#d-reason').dataset.reason") == "account"
    assert "your broker account may not send commands" in b.js("document.querySelector('#d-reason').textContent")
    assert b.js("[...document.querySelectorAll('#d-commands button')].every(x => x.disabled)")
    # A forged command under the viewer's account is refused by the broker:
    # the kiosk runs nothing. The operator's next command comes back alone.
    forged, real = 1234567, 7654321
    with Subscriber(rig.broker, "operator", "kavro/a/A1/completion") as sub:
        mqtt_pub(rig.broker, "viewer", "kavro/a/A1/command",
                 json.dumps({"requestId": forged, "name": "CardReader.Reset", "payload": {}}))
        assert mqtt_pub(rig.broker, "operator", "kavro/a/A1/command",
                        json.dumps({"requestId": real, "name": "Kavro.QueryState", "payload": {}})) == 0
        seen = []
        while real not in seen:
            seen.append(json.loads(sub.next(30).split(" ", 1)[1])["header"]["requestId"])
        assert forged not in seen, seen
    b.wait(f"document.querySelector('#d-traces figure[data-request-id=\"{real}\"]')", 30, what="the operator's trace")
    assert not b.js(f"document.querySelector('#d-traces figure[data-request-id=\"{forged}\"]')")


def test_a_killed_kiosk_shows_its_site_offline(rig):
    b = rig.browser
    b.driver.execute_script("location.hash = ''")
    rig.kiosks["c"].proc.send_signal(signal.SIGKILL)
    rig.kiosks["c"].proc.wait(10)
    b.wait("document.querySelector('#n-sites-offline').textContent === '1'", 60, what="site c offline")
    b.wait(f"{row('c', 'C1')} === 'site-offline'", what=f"C1 offline by its site in {shown_rows(b)[:8]}")
    assert b.js(row("c", "C1", "querySelector('.state').textContent")) == "offline (site)"
    assert b.js("document.querySelector('#n-sites-online').textContent") == "2"
    b.click("#sum-sites-offline")
    settled(b)
    assert shown_rows(b) == ["c/C1"]
    b.click("#sum-offline")
    settled(b)
    assert shown_rows(b) == ["c/C1"]
    b.driver.execute_script("location.hash = 'c/C1'")
    b.wait("document.querySelector('#d-reason').dataset.reason === 'site-offline'", what="disabled: site offline")
    b.collect()
    assert not b.exceptions, b.exceptions
