"""Processes for the panel tests: simulated units on stable links and a
kavrod serving them, each started, stopped and restarted like the real
thing, and a WebSocket client of the test's own for checking the service's
answers against what the page shows."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request

import websockets

# The programs under test: ctest names them; by hand, the default build's.
_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "default")
KAVROD = os.environ.get("KAVROD", os.path.join(_BUILD, "service", "kavrod"))
KAVRO_SIM = os.environ.get("KAVRO_SIM", os.path.join(_BUILD, "sim", "kavro-sim"))
SHOTS = os.environ.get("KAVRO_PANEL_SHOTS", os.path.join(_BUILD, "panel-screenshots"))


def _wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.05)


class SimUnit:
    """A kavro-sim process serving one unit on a pseudo-terminal behind a
    stable symbolic link, as a replugged adapter keeps its by-id name."""

    def __init__(self, binary, link, *options):
        self.binary = binary
        self.link = link
        self.options = list(options)
        self.proc = None

    def start(self, *options):
        """Starts the unit with these options, else the constructor's: a
        replugged unit may start in another state."""
        self.proc = subprocess.Popen(
            [self.binary, "-q", "--link", self.link, *(options or self.options)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        _wait_for(lambda: os.path.islink(self.link) or self.proc.poll() is not None, 10, self.link)
        if self.proc.poll() is not None:
            raise RuntimeError("kavro-sim failed: " + self.proc.stderr.read().decode())
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self.proc = None
        _wait_for(lambda: not os.path.lexists(self.link), 5, "the link to go")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Kavrod:
    def __init__(self, binary, config_path, port, log_path, token=None):
        self.token = token
        self.binary = binary
        self.config_path = config_path
        self.port = port
        self.log_path = log_path
        self.proc = None

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [self.binary, "--config", self.config_path],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
        )
        log.close()

        def healthy():
            if self.proc.poll() is not None:
                raise RuntimeError("kavrod exited: " + open(self.log_path).read()[-3000:])
            req = urllib.request.Request(self.base + "/healthz")
            if self.token:
                req.add_header("Authorization", "Bearer " + self.token)
            try:
                with urllib.request.urlopen(req, timeout=1) as r:
                    return r.status == 200
            except OSError:
                return False

        _wait_for(healthy, 20, "kavrod to answer /healthz")
        return self

    def stop(self):
        """Stops the service as systemd would; it must exit 0 (a sanitizer
        report makes the exit status non-zero)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)
        code = self.proc.returncode if self.proc else 0
        self.proc = None
        if code != 0:
            raise RuntimeError(f"kavrod exited with {code}: " + open(self.log_path).read()[-3000:])

    def request(self, unit, name, payload=None):
        """One command over the service's API; returns the completion."""
        return asyncio.run(self._request(unit, name, payload))

    async def _request(self, unit, name, payload):
        async with websockets.connect(f"ws://127.0.0.1:{self.port}/xfs4iot/v1.0/{unit}") as ws:
            await ws.send(json.dumps({
                "header": {"type": "command", "name": name, "requestId": 1, "version": "2.0"},
                "payload": payload or {},
            }))
            while True:
                msg = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if msg["header"]["type"] == "completion" and msg["header"]["requestId"] == 1:
                    return msg
