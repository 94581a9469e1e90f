"""Fixtures for kavrod's tests: kavro-sim processes on pseudo-terminals,
kavrod processes on a free port, and a small client over the websockets
package (a WebSocket implementation that is not kavrod's own)."""

import asyncio
import json
import os
import pty
import select
import signal
import subprocess
import threading
import time
import tty

import pytest
import websockets

KAVROD = os.environ.get("KAVROD", "kavrod")
KAVRO_SIM = os.environ.get("KAVRO_SIM", "kavro-sim")
CATALOGUE = os.environ.get("KAVRO_CATALOGUE_JSON")

PREFIX = "/xfs4iot/v1.0/"


def catalogue():
    """The command catalogue, results and rates as the library exports them."""
    out = subprocess.run([CATALOGUE], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


class Sim:
    """A kavro-sim process serving one unit on a new pseudo-terminal, reached
    through a symbolic link (a stable name, like /dev/serial/by-id/...)."""

    def __init__(self, link, address=0, faults=(), card="front", verbose=False, enabled=True):
        self.link = link
        args = [KAVRO_SIM, "-q", "-l", link, "-a", str(address), "-c", card]
        if enabled:
            args.append("-e")
        for f in faults:
            args += ["-f", f]
        if verbose:
            args.append("-v")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if verbose else subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline().strip()
        assert line == link, f"kavro-sim printed {line!r}"
        self.lines = []
        if verbose:
            self._reader = threading.Thread(target=self._read_stderr, daemon=True)
            self._reader.start()

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.lines.append(line.strip())

    def received_frames(self):
        """The bytes received, as one hex string."""
        bodies = [l.split("  ")[-1] for l in list(self.lines)]  # after each time stamp
        return " ".join(b[3:].strip() for b in bodies if b.startswith("rx:"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)

    def kill(self):
        """Pulls the plug: the process dies and its pseudo-terminal with it."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if os.path.islink(self.link):
            os.unlink(self.link)


class Bus:
    """A multi-drop line: a pseudo-terminal for the host, whose bytes go to
    every unit on it and whose units' bytes all come back to the host, as on
    a shared two-wire bus. The units are kavro-sim processes."""

    def __init__(self, link, sims):
        self.link = link
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        os.symlink(os.ttyname(self.slave), link)
        self.units = []
        for s in sims:
            fd = os.open(s.link, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            self.units.append(fd)
        self.log = []  # (direction, bytes) in the order they passed
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        fds = [self.master] + self.units
        while not self._stop:
            ready, _, _ = select.select(fds, [], [], 0.05)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                if fd == self.master:
                    self.log.append(("host", data))
                    for u in self.units:
                        os.write(u, data)
                else:
                    self.log.append(("unit", data))
                    os.write(self.master, data)

    def close(self):
        self._stop = True
        self._thread.join()
        for fd in self.units + [self.master, self.slave]:
            os.close(fd)
        os.unlink(self.link)


class Kavrod:
    """A kavrod process on a free loopback port. Its stderr log lines are
    collected as parsed JSON objects."""

    def __init__(self, tmp_path, config=None, args=(), env=None, user=None):
        cmd = [KAVROD, "--listen", "127.0.0.1:0"]
        if config is not None:
            path = tmp_path / "kavrod.json"
            path.write_text(json.dumps(config))
            cmd += ["--config", str(path)]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True, env=env, user=user)
        self.log = []
        self.raw_log = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        entry = self.wait_log(lambda e: e.get("msg") == "listening", 10)
        self.address = entry["address"]
        self.port = int(self.address.rsplit(":", 1)[1])

    def _read(self):
        for line in self.proc.stderr:
            with self._cond:
                self.raw_log.append(line)
                try:
                    self.log.append(json.loads(line))
                except ValueError:
                    self.log.append({"unparsed": line})
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_log(self, predicate, timeout=5):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.log:
                    if predicate(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no such log entry; log: {self.raw_log}")
                self._cond.wait(left)

    def url(self, unit=""):
        return f"ws://{self.address}{PREFIX}{unit}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        return self.proc.returncode


def command(name, request_id, payload=None, timeout=None):
    header = {"type": "command", "name": name, "requestId": request_id, "version": "2.0"}
    if timeout is not None:
        header["timeout"] = timeout
    return json.dumps({"header": header, "payload": {} if payload is None else payload})


class Done(dict):
    """A completion's payload, with its header's completionCode as code and
    errorDescription (None on success) as description."""

    def __init__(self, message):
        super().__init__(message["payload"])
        self.header = message["header"]
        self.code = self.header["completionCode"]
        self.description = self.header.get("errorDescription")


class Client:
    """One WebSocket connection; keeps every message it receives."""

    def __init__(self, ws):
        self.ws = ws
        self.messages = []

    async def recv(self, timeout=10):
        m = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        self.messages.append(m)
        return m

    async def reply(self, timeout=10):
        """Receives the next acknowledge or completion; status events that
        come in between (a probe's, a poll's) are kept in messages."""
        return await self.until(lambda m: m["header"]["type"] not in ("unsolicited", "event"),
                                timeout)

    async def send(self, name, request_id, payload=None, timeout=None):
        await self.ws.send(command(name, request_id, payload, timeout))

    async def until(self, predicate, timeout=10):
        """Receives until a message matches; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            m = await self.recv(max(0.01, deadline - time.monotonic()))
            if predicate(m):
                return m

    async def seen(self, predicate, timeout=10):
        """The first message received so far that matches, or the next one
        to come: an event may arrive before or after the completion of the
        command that caused it."""
        for m in self.messages:
            if predicate(m):
                return m
        return await self.until(predicate, timeout)

    async def call(self, name, request_id, payload=None, timeout=None, wait=15):
        """Sends a command, checks its acknowledge, returns its completion
        as a Done. Events in between are kept in messages."""
        await self.send(name, request_id, payload, timeout)
        ack = await self.until(lambda m: m["header"].get("requestId") == request_id, wait)
        assert ack["header"]["type"] == "acknowledge", ack
        assert ack["header"]["status"] is None, ack
        done = await self.until(lambda m: m["header"].get("requestId") == request_id, wait)
        assert done["header"]["type"] == "completion", done
        assert done["header"]["name"] == name
        h, p = done["header"], done["payload"]
        assert ("errorDescription" in h) == (h["completionCode"] != "success"), done
        assert "completionCode" not in p and "errorDescription" not in p, done
        return Done(done)

    async def quiet(self, seconds=0.3):
        """Asserts that nothing but events arrives for a while."""
        try:
            while True:
                m = await self.recv(seconds)
                assert m["header"]["type"] in ("unsolicited", "event"), m
        except asyncio.TimeoutError:
            pass


def connect(url, **kw):
    return websockets.connect(url, max_size=None, open_timeout=5, **kw)


@pytest.fixture
def sim_factory(tmp_path):
    sims = []

    def make(name="unit", **kw):
        s = Sim(str(tmp_path / name), **kw)
        sims.append(s)
        return s

    yield make
    for s in sims:
        s.kill()


@pytest.fixture
def kavrod_factory(tmp_path):
    procs = []

    def make(config=None, args=(), env=None, user=None):
        k = Kavrod(tmp_path, config, args, env, user)
        procs.append(k)
        return k

    yield make
    # Every kavrod ends cleanly on SIGTERM: a crash or a sanitizer report
    # fails the test that caused it.
    codes = [k.stop() for k in procs]
    for k, code in zip(procs, codes):
        assert code == 0, "kavrod exited with %s; log:\n%s" % (code, "".join(k.raw_log[-40:]))


def run(coro):
    return asyncio.run(coro)
