"""The Windows service kavrod under Wine's service manager, for the tests
that run it (kavrod.exe's own and the installer's): wine in the prefix, the
fields of sc query, the service's log (a JSON object a line), and a client's
first questions to a unit it serves. conftest (service/tests) must be on the
import path."""

import json
import os
import subprocess
import time

from conftest import Client, connect, run


class WineService:
    def __init__(self, prefix, name="kavrod"):
        self.prefix = prefix
        self.name = name
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        self.log = os.path.join(prefix, "drive_c", "ProgramData", "Kavro", "kavrod.log")

    def wine(self, *args, timeout=120):
        return subprocess.run(["wine", *args], capture_output=True, text=True, env=self.env,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def keepalive(self):
        """Wine ends the services once the prefix's last ordinary process
        exits: the caller keeps this one until it is done, then kills it."""
        return subprocess.Popen(["wine", "cmd", "/c", "ping -n 600 127.0.0.1 > nul"],
                                env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

    def query(self):
        """sc query's fields, e.g. {"STATE": "4  RUNNING", "WIN32_EXIT_CODE": "0  (0x0)"},
        or None when the service is not there."""
        r = self.wine("sc", "query", self.name)
        if r.returncode != 0:
            return None
        fields = {}
        for line in r.stdout.splitlines():
            if ":" in line:
                key, value = line.split(":", 1)
                fields[key.strip()] = value.strip()
        return fields

    def wait_state(self, word, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            q = self.query()
            if q and q.get("STATE", "").endswith(word):
                return q
            assert time.monotonic() < deadline, f"service never {word}: {q}"
            time.sleep(0.5)

    def log_size(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def log_lines(self, start):
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            f.seek(start)
            text = f.read().decode(errors="replace")
        return [json.loads(line) for line in text.splitlines() if line.startswith("{")]

    def wait_log(self, start, msg, timeout=60):
        """The first log entry after byte start whose msg is msg."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.log_lines(start):
                if e.get("msg") == msg:
                    return e
            assert time.monotonic() < deadline, f"no {msg!r} in the log"
            time.sleep(0.3)


def ask_unit(address, unit):
    """The unit, through the service at address, is online and answers a
    state query with its trace."""

    async def body():
        async with connect(f"ws://{address}/xfs4iot/v1.0/{unit}") as ws:
            c = Client(ws)
            status = await c.call("Common.Status", 1)
            assert status["common"]["device"] == "online", status
            state = await c.call("Kavro.QueryState", 2)
            assert state.code == "success" and state["trace"], state

    run(body())
