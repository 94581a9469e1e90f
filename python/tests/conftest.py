"""Fixtures: the built library, kavro-sim processes on pseudo-terminals, the
library's catalogue as JSON.

CTest passes the built files in KAVRO_LIBRARY, KAVRO_SIM and
KAVRO_CATALOGUE_JSON, and the source tree's python/ first in PYTHONPATH;
run by hand, the default build tree and this source tree are used. Either
way, installed copies of the package or the library are never what is
tested, here or in the child interpreters.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
from typing import Any, Dict, Iterator, List, Optional

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "default"
PACKAGE_DIR = ROOT / "python"

os.environ.setdefault("KAVRO_LIBRARY", str(BUILD / "src" / "libKavro_DLL.so"))
os.environ.setdefault("KAVRO_SIM", str(BUILD / "sim" / "kavro-sim"))
os.environ.setdefault("KAVRO_CATALOGUE_JSON", str(BUILD / "tests" / "kavro_catalogue_json"))
for var in ("KAVRO_LIBRARY", "KAVRO_SIM", "KAVRO_CATALOGUE_JSON"):
    if not os.path.exists(os.environ[var]):
        pytest.exit(f"{var}: {os.environ[var]} does not exist; build with "
                    "cmake --build --preset default first", returncode=4)
sys.path.insert(0, str(PACKAGE_DIR))
if os.environ.get("PYTHONPATH", "").split(os.pathsep)[0] != str(PACKAGE_DIR):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(PACKAGE_DIR)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

LIBRARY = os.environ["KAVRO_LIBRARY"]
SIM = os.environ["KAVRO_SIM"]


class Sim:
    """A kavro-sim process on its own pseudo-terminal, logging every byte."""

    def __init__(self, log: pathlib.Path, args: List[str]) -> None:
        self.log_path = log
        self._log = open(log, "w")
        self.proc = subprocess.Popen([SIM, "--quiet", "--verbose", *args],
                                     stdout=subprocess.PIPE, stderr=self._log, text=True)
        assert self.proc.stdout is not None
        self.path = self.proc.stdout.readline().strip()
        assert self.path.startswith("/dev/"), f"kavro-sim did not start: {self.path!r}"

    def _bytes(self, tag: str) -> bytes:
        out = bytearray()
        for line in self.log_path.read_text().splitlines():
            line = line.split("  ")[-1]  # after the line's time stamp
            if line.startswith(tag + ":"):
                out += bytes.fromhex(line[len(tag) + 1:])
        return bytes(out)

    def received(self) -> bytes:
        """Every byte the unit received so far, in order."""
        return self._bytes("rx")

    def sent(self) -> bytes:
        return self._bytes("tx")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self._log.close()


@pytest.fixture
def start_sim(tmp_path: pathlib.Path) -> Iterator[Any]:
    """start_sim("-e", "--fault", "nak") -> a running Sim, stopped after the test."""
    sims: List[Sim] = []

    def start(*args: str) -> Sim:
        sim = Sim(tmp_path / f"sim{len(sims)}.log", list(args))
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim: Any) -> Sim:
    """An enabled unit at address 0 with a card at the front."""
    return start_sim("--enabled")  # type: ignore[no-any-return]


@pytest.fixture(scope="session")
def catalogue() -> Dict[str, Any]:
    out = subprocess.run([os.environ["KAVRO_CATALOGUE_JSON"]], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)  # type: ignore[no-any-return]


def frames(stream: bytes) -> List[bytes]:
    """Cuts what a unit received into command frames (STX ... ETX BCC) and
    ENQ frames (05 and two address bytes); fails on anything else."""
    out: List[bytes] = []
    i = 0
    while i < len(stream):
        if stream[i] == 0x05:
            out.append(stream[i:i + 3])
            i += 3
        elif stream[i] == 0x02:
            length = int(stream[i + 3:i + 5].decode("ascii"))
            end = i + 5 + length + 2
            out.append(stream[i:end])
            i = end
        else:
            raise AssertionError(f"unexpected byte {stream[i]:02X} at {i} in {stream.hex(' ')}")
    return out


def command_text(frame: bytes) -> bytes:
    """The text of a command frame: letters and parameter bytes."""
    return frame[5:-2]


def run_python(code: str, env: Optional[Dict[str, str]] = None,
               cwd: Optional[str] = None) -> subprocess.CompletedProcess:
    """Debian's python3 (the one running the tests) on a snippet, in a child."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=60)
