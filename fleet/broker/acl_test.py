"""The example broker settings against Debian's Mosquitto.

A real mosquitto with a password file and the acl file of this folder, and
mosquitto_pub/mosquitto_sub under the kiosks' and operators' accounts: what
each account publishes either reaches the broker's retained store or is
dropped, and what each account may subscribe to. Messages are published
retained, so that one late subscriber sees everything that got through
without racing the publishers. A real kavrod logs in as kiosk a and its last
will is allowed through.

Environment: KAVROD (the build's kavrod).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# Site c is kavrod's, so the retained topics of the other cases stay put.
PASSWORDS = {"a": "a-pw", "b": "b-pw", "c": "c-pw", "viewer": "viewer-pw", "operator": "operator-pw"}
# How long a subscriber listens: the retained messages come at once after
# the SUBACK, this leaves a loaded machine plenty of room for that. A
# subscriber that should get nothing waits it out, so it is not longer.
SUBSCRIBE_WAIT = "8"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def broker():
    # mosquitto started as root runs as user mosquitto: its files must be
    # readable by that user.
    d = Path(tempfile.mkdtemp(prefix="kavro-acl-"))
    os.chmod(d, 0o755)
    passwd = d / "passwd"
    for i, (user, password) in enumerate(PASSWORDS.items()):
        args = ["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [str(passwd), user, password]
        subprocess.run(args, check=True, capture_output=True)
    os.chmod(passwd, 0o644)
    shutil.copyfile(HERE / "acl", d / "acl")
    os.chmod(d / "acl", 0o644)
    port = free_port()
    conf = d / "mosquitto.conf"
    conf.write_text(
        f"listener {port} 127.0.0.1\n"
        "allow_anonymous false\n"
        f"password_file {passwd}\n"
        f"acl_file {d / 'acl'}\n"
        "persistence false\n"
    )
    os.chmod(conf, 0o644)
    log = open(d / "mosquitto.log", "w")
    proc = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("mosquitto did not start: " + (d / "mosquitto.log").read_text())
            time.sleep(0.1)
    yield {"port": str(port), "dir": d}
    proc.terminate()
    proc.wait(timeout=30)
    log.close()
    shutil.rmtree(d)


def pub(broker, user, topic, payload, password=None):
    return subprocess.run(
        ["mosquitto_pub", "-p", broker["port"], "-u", user, "-P", password or PASSWORDS[user],
         "-q", "1", "-r", "-t", topic, "-m", payload],
        capture_output=True, text=True, timeout=60)


def sub(broker, user, *filters):
    """Starts a subscriber that prints every retained message of FILTERS
    and stops after a few seconds; read() gives its topics and the granted
    QoS of its subscription as its debug output reports it."""
    args = ["mosquitto_sub", "-p", broker["port"], "-u", user, "-P", PASSWORDS[user],
            "-q", "1", "-v", "-d", "-W", SUBSCRIBE_WAIT]
    for f in filters:
        args += ["-t", f]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read(proc):
    out, _ = proc.communicate(timeout=60)
    lines = out.splitlines()
    topics = {line.split(" ", 1)[0] for line in lines if line.startswith("kavro/")}
    granted = [line.rsplit(" ", 1)[1] for line in lines if line.startswith("Subscribed (mid")]
    return topics, granted


# (account, topic, gets through). Each topic is used once, so what the
# broker retained tells which publish it took.
PUBLISHES = [
    ("a", "kavro/a/online", True),
    ("a", "kavro/a/u1/status", True),
    ("a", "kavro/a/u1/event", True),
    ("a", "kavro/a/u1/completion", True),
    ("b", "kavro/b/u1/status", True),
    # A kiosk writes nothing of another site's, and no command of its own.
    ("a", "kavro/b/online", False),
    ("a", "kavro/b/u2/status", False),
    ("a", "kavro/b/u2/command", False),
    ("a", "kavro/a/u2/command", False),
    ("b", "kavro/a/u4/event", False),
    # Operators: the one with commands may send them, the viewer may not;
    # neither writes a kiosk's status.
    ("operator", "kavro/a/u1/command", True),
    ("operator", "kavro/b/u1/command", True),
    ("viewer", "kavro/a/u3/command", False),
    ("viewer", "kavro/a/u3/status", False),
    ("operator", "kavro/a/u3/status", False),
]
EVERY_TOPIC = ["kavro/+/online", "kavro/+/+/status", "kavro/+/+/event",
               "kavro/+/+/completion", "kavro/+/+/command"]


@pytest.fixture(scope="module")
def published(broker):
    for user, topic, allowed in PUBLISHES:
        r = pub(broker, user, topic, f"{user} {topic}")
        # Mosquitto acknowledges a refused publish and drops it.
        assert r.returncode == 0, (user, topic, r.stderr)
    return broker


def test_only_permitted_publishes_get_through(published):
    # The operator with commands reads every topic the rules name.
    topics, _ = read(sub(published, "operator", *EVERY_TOPIC))
    assert topics == {topic for _, topic, allowed in PUBLISHES if allowed}


# (account, filter, topics it receives). Mosquitto's acl_file refuses no
# subscription (the SUBACK grants it, README.md says what that means for
# the page): a filter the account may not read delivers nothing.
READS = [
    ("a", "kavro/a/+/command", {"kavro/a/u1/command"}),
    ("a", "kavro/b/+/command", set()),
    ("a", "kavro/b/+/status", set()),
    ("a", "kavro/+/+/command", {"kavro/a/u1/command"}),
    ("viewer", "kavro/+/online", {"kavro/a/online"}),
    ("viewer", "kavro/+/+/status", {"kavro/a/u1/status", "kavro/b/u1/status"}),
    ("viewer", "kavro/+/+/completion", {"kavro/a/u1/completion"}),
    ("viewer", "kavro/+/+/command", set()),
    ("viewer", "kavro/a/+/command", set()),
    ("operator", "kavro/a/+/command", {"kavro/a/u1/command"}),
    ("operator", "kavro/#", {topic for _, topic, allowed in PUBLISHES if allowed}),
]


def test_subscriptions(published):
    subscribers = [sub(published, user, f) for user, f, _ in READS]
    for (user, f, expected), proc in zip(READS, subscribers):
        topics, granted = read(proc)
        assert topics == expected, (user, f)
        assert granted == ["1"], (user, f, granted)


@pytest.mark.parametrize("user,password", [
    ("a", "wrong"),
    ("nobody", "a-pw"),
    ("", ""),
])
def test_bad_credentials_are_refused(broker, user, password):
    args = ["mosquitto_pub", "-p", broker["port"], "-q", "1", "-t", "kavro/a/online", "-m", "x"]
    if user:
        args += ["-u", user, "-P", password]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert "not authorised" in r.stderr, r.stderr


def retained(broker, user, topic):
    r = subprocess.run(["mosquitto_sub", "-p", broker["port"], "-u", user, "-P", PASSWORDS[user],
                        "-t", topic, "-C", "1", "-W", "10"],
                       capture_output=True, text=True, timeout=60)
    return r.stdout.strip()


def test_kavrod_as_a_kiosk_and_its_last_will(broker):
    kavrod = os.environ["KAVROD"]
    creds = broker["dir"] / "kiosk-c.json"
    creds.write_text(json.dumps({"username": "c", "password": PASSWORDS["c"]}))
    os.chmod(creds, 0o600)
    proc = subprocess.Popen([kavrod, "--listen", "127.0.0.1:0", "--mqtt", f"mqtt://127.0.0.1:{broker['port']}",
                             "--site", "c", "--mqtt-credentials", str(creds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while retained(broker, "viewer", "kavro/c/online") != "true":
            assert proc.poll() is None, proc.stderr.read()
            assert time.monotonic() < deadline, "kavrod's online never reached the viewer"
            time.sleep(0.2)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        deadline = time.monotonic() + 60
        while retained(broker, "viewer", "kavro/c/online") != "false":
            assert time.monotonic() < deadline, "the last will never reached the viewer"
            time.sleep(0.2)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


FLEET = HERE.parent
WS_READER = """
const mqtt = require(process.argv[1]);
const [url, user, password, filter] = process.argv.slice(2);
const c = mqtt.connect(url, {username: user, password, reconnectPeriod: 0, connectTimeout: 30000});
c.on('connect', () => c.subscribe(filter, {qos: 1}));
c.on('message', (topic, payload) => { console.log(topic + ' ' + payload); c.end(); });
c.on('error', (e) => { console.error(e.message); process.exit(1); });
"""


def test_shipped_configuration_serves_kiosks_over_tls_and_the_page_over_websocket():
    # mosquitto.conf as shipped, its paths and ports moved into a folder of
    # the test's: a kiosk publishes over TLS, the viewer reads over WebSocket
    # with the page's own MQTT client. Debian's mosquitto opens a WebSocket
    # listener only beside a plain one, which this configuration has.
    client = FLEET / "node_modules" / "mqtt"
    if not shutil.which("node") or not client.is_dir():
        if os.environ.get("CI") == "true":
            pytest.fail("needs node and fleet/node_modules (scripts/install-deps fleet)")
        pytest.skip("needs node and fleet/node_modules (scripts/install-deps fleet)")
    # pytest's tmp_path is under a 0700 folder user mosquitto cannot enter.
    d = Path(tempfile.mkdtemp(prefix="kavro-conf-"))
    os.chmod(d, 0o755)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(d / "broker.key"), "-out", str(d / "broker.crt")],
                   check=True, capture_output=True)
    shutil.copyfile(d / "broker.crt", d / "ca.crt")
    shutil.copyfile(HERE / "acl", d / "kavro.acl")
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(d / "kavro.passwd"), "a", PASSWORDS["a"]], check=True)
    subprocess.run(["mosquitto_passwd", "-b", str(d / "kavro.passwd"), "viewer", PASSWORDS["viewer"]], check=True)
    tls, ws = free_port(), free_port()
    conf = (HERE / "mosquitto.conf").read_text()
    for old, new in [("/etc/mosquitto/certs/", f"{d}/"), ("/etc/mosquitto/", f"{d}/"),
                     ("listener 8883", f"listener {tls} 127.0.0.1"),
                     ("listener 9001", f"listener {ws} 127.0.0.1")]:
        assert old in conf, old
        conf = conf.replace(old, new)
    (d / "mosquitto.conf").write_text(conf + "persistence false\n")
    for f in d.iterdir():
        os.chmod(f, 0o644)
    log = open(d / "mosquitto.log", "w")
    broker = subprocess.Popen(["mosquitto", "-c", str(d / "mosquitto.conf")], stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while True:
            r = subprocess.run(["mosquitto_pub", "-p", str(tls), "--cafile", str(d / "ca.crt"),
                                "-h", "127.0.0.1", "-u", "a", "-P", PASSWORDS["a"], "-q", "1", "-r",
                                "-t", "kavro/a/u1/status", "-m", "{}"],
                               capture_output=True, text=True, timeout=60)
            if r.returncode == 0:
                break
            assert broker.poll() is None, (d / "mosquitto.log").read_text()
            assert time.monotonic() < deadline, r.stderr
            time.sleep(0.2)
        r = subprocess.run(["node", "-e", WS_READER, str(client), f"ws://127.0.0.1:{ws}/mqtt", "viewer",
                            PASSWORDS["viewer"], "kavro/+/+/status"],
                           capture_output=True, text=True, timeout=60)
        assert r.stdout.strip() == "kavro/a/u1/status {}", (r.stdout, r.stderr)
        r = subprocess.run(["node", "-e", WS_READER, str(client), f"ws://127.0.0.1:{ws}/mqtt", "viewer",
                            "wrong", "kavro/+/+/status"],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode != 0 and "Not authorized" in r.stderr, (r.stdout, r.stderr)
    finally:
        broker.terminate()
        broker.wait(timeout=30)
        log.close()
        shutil.rmtree(d)
