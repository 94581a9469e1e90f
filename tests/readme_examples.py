#!/usr/bin/env python3
"""Runs every example of every README.md that git tracks, as written,
against simulated units; the rules are in tests/README.md.

    readme_examples.py --build BUILD_DIR [--only README ...] [--list]

Exit 0 when every block ran and passed, 1 when one failed or a README has a
block the rules do not know, 77 when none failed but some were skipped for a
missing tool.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

try:
    from markdown_it import MarkdownIt
except ImportError:
    print("readme_examples: no markdown-it for this Python: scripts/install-deps base")
    sys.exit(77)

SOURCE = Path(__file__).resolve().parent.parent
DEBIAN_PYTHON = "/usr/bin/python3"
BLOCK_TIMEOUT = 90

KINDS = {"text", "sh", "c", "cpp", "python", "csharp", "json"}
# Kinds that run; "text" and "json" are only ever samples or files.
RUNNABLE = {"sh", "c", "cpp", "python", "csharp"}

# Serial port names a reader would write; each becomes a simulated unit.
PORT_NAME = re.compile(r"/dev/tty(?:USB|ACM|S)\d+|\bCOM\d+\b")
# The service's port, and three more for a second service beside it.
SERVICE_PORT = re.compile(r"\b584[6-9]\b")
BROKER_PORT = re.compile(r"\b1883\b")


@dataclass
class Block:
    readme: Path
    line: int
    kind: str
    options: Dict[str, str]
    text: str

    @property
    def where(self) -> str:
        return f"{self.readme.relative_to(SOURCE)}:{self.line}"


class Unknown(Exception):
    """A block that the rules do not know how to run."""


def parse(readme: Path) -> List[Block]:
    """The fenced blocks of one README, as CommonMark reads them; indented
    code blocks are refused."""
    text = readme.read_text(encoding="utf-8")
    lines = text.split("\n")
    rel = readme.relative_to(SOURCE)
    blocks: List[Block] = []
    for token in MarkdownIt("commonmark").parse(text):
        if token.type == "code_block":
            raise Unknown(f"{rel}:{token.map[0] + 1}: an indented code block; "
                          "use a fenced block with an info string (tests/README.md)")
        if token.type != "fence":
            continue
        start = token.map[0] + 1
        # CommonMark ends an unclosed fence with the document: a mistake here.
        if not lines[token.map[1] - 1].lstrip().startswith(token.markup):
            raise Unknown(f"{rel}:{start}: fence never closed")
        words = token.info.split()
        if not words:
            raise Unknown(f"{rel}:{start}: a fenced block needs an info string")
        options = {}
        for word in words[1:]:
            key, _, value = word.partition("=")
            options[key] = value
        blocks.append(Block(readme, start, words[0], options, token.content))
    return blocks


def check(block: Block) -> None:
    """Refuses an info string the rules do not know."""
    kind, opts = block.kind, block.options
    if kind not in KINDS:
        raise Unknown(f"{block.where}: unknown kind '{kind}'")
    allowed = {"file"}
    if kind == "sh":
        allowed |= {"setup", "background", "interrupt"}
    unknown = set(opts) - allowed
    if unknown:
        raise Unknown(f"{block.where}: unknown option(s) {sorted(unknown)} for '{kind}'")
    if "file" in opts and not opts["file"]:
        raise Unknown(f"{block.where}: file= needs a name")
    if "file" in opts and len(opts) > 1:
        raise Unknown(f"{block.where}: file= goes alone")
    if kind == "json" and "file" not in opts:
        raise Unknown(f"{block.where}: a json block is a file: 'json file=NAME'")
    if "interrupt" in opts:
        try:
            float(opts["interrupt"])
        except ValueError:
            raise Unknown(f"{block.where}: interrupt= needs seconds") from None
    if kind == "text":
        for n, text_line in enumerate(block.text.split("\n")):
            if text_line.startswith("$ "):
                raise Unknown(f"{block.where}: line {n + 1} of a text block is a command "
                              "('$ '); commands go into runnable blocks")


def role(block: Block) -> str:
    if "file" in block.options:
        return "file"
    if block.kind == "text" or "setup" in block.options:
        return "sample"
    return "run"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def stop(proc: subprocess.Popen) -> None:
    """Ends a process started in its own group, and the group with it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    else:
        try:  # children the block left behind
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@dataclass
class Build:
    root: Path

    @property
    def library(self) -> Path:
        return self.root / "src" / "libKavro_DLL.so"

    @property
    def sim(self) -> Path:
        return self.root / "sim" / "kavro-sim"

    @property
    def kavrod(self) -> Path:
        return self.root / "service" / "kavrod"

    @property
    def wrapper(self) -> Path:
        return self.root / "dotnet" / "Kavro.Net.dll"


class Skip(Exception):
    """A tool the block needs is missing."""


def needs(block: Block, text: str, build: Build) -> None:
    """Raises Skip when a tool the block needs is not there."""
    def have(program: str) -> bool:
        return shutil.which(program) is not None

    if (block.kind == "csharp" or re.search(r"\b(mcs|mono)\b", text)) and not (have("mcs") and have("mono")):
        raise Skip("Mono (mcs, mono) not installed: scripts/install-deps dotnet")
    if (block.kind == "csharp" or "Kavro.Net.dll" in text or "KavroDemo.exe" in text) and not build.wrapper.exists():
        raise Skip("Kavro.Net.dll not built")
    if re.search(r"\bmosquitto_\w+", text) or BROKER_PORT.search(text):
        for program in ("mosquitto", "mosquitto_sub", "mosquitto_rr"):
            if not have(program):
                raise Skip(f"{program} not installed: scripts/install-deps mqtt")
    if re.search(r"\bcurl\b", text) and not have("curl"):
        raise Skip("curl not installed")
    if re.search(r"\bimport .*websockets|\bwebsockets\b.*import", text):
        probe = subprocess.run([DEBIAN_PYTHON, "-c", "import websockets"], capture_output=True)
        if probe.returncode != 0:
            raise Skip("Python's websockets not installed: scripts/install-deps service")
    if re.search(r"\bkavrod\b", text) and not build.kavrod.exists():
        raise Skip("kavrod not built")


class Session:
    """One README's run: a scratch view of the tree, its simulated units,
    its broker and background blocks."""

    def __init__(self, readme: Path, build: Build, verbose: bool) -> None:
        self.readme = readme
        self.build = build
        self.verbose = verbose
        self.dir = Path(tempfile.mkdtemp(prefix="readme-"))
        self.tmp = self.dir / "tmp"
        self.tmp.mkdir()
        self.bin = self.dir / ".bin"
        self.bin.mkdir()
        self.long_lived: List[subprocess.Popen] = []
        self.files: List[str] = []
        self.service_ports: Dict[str, str] = {}
        self.broker_port: Optional[int] = None
        self.broker: Optional[subprocess.Popen] = None
        self._view()

    def _view(self) -> None:
        # The top folders linked, python/ copied (pip builds in it), and
        # build/default the build under test.
        for entry in SOURCE.iterdir():
            if entry.name in {"build", ".git", "python"}:
                continue
            (self.dir / entry.name).symlink_to(entry)
        shutil.copytree(SOURCE / "python", self.dir / "python",
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        (self.dir / "build").mkdir()
        (self.dir / "build" / "default").symlink_to(self.build.root)
        if Path(DEBIAN_PYTHON).exists():
            (self.bin / "python3").symlink_to(DEBIAN_PYTHON)

    def env(self) -> Dict[str, str]:
        env = dict(os.environ)
        paths = [str(self.bin)] + [str(self.build.root / d) for d in ("tool", "sim", "service")]
        env["PATH"] = ":".join(paths + [env.get("PATH", "/usr/bin:/bin")])
        env["HOME"] = str(self.dir)
        env["TMPDIR"] = str(self.tmp)
        env["PYTHONPATH"] = str(self.dir / "python")
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env["KAVRO_LIBRARY"] = str(self.build.library)
        env["KAVRO_SIM"] = str(self.build.sim)
        env["PIP_NO_INDEX"] = "1"
        env.pop("VIRTUAL_ENV", None)
        return env

    def service_port(self, match: "re.Match[str]") -> str:
        """The free port standing for one of the service's ports."""
        return self.service_ports.setdefault(match.group(0), str(free_port()))

    def start_sim(self) -> subprocess.Popen:
        link = Path(tempfile.mktemp(prefix="unit-", dir=self.tmp))
        proc = subprocess.Popen([str(self.build.sim), "--quiet", "--link", str(link)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True, text=True)
        proc.stdout.readline()  # the path: the unit is serving
        if proc.poll() is not None or not link.exists():
            raise RuntimeError("kavro-sim did not start")
        proc.link = str(link)  # type: ignore[attr-defined]
        return proc

    def start_broker(self) -> None:
        if self.broker is not None:
            return
        self.broker_port = free_port()
        conf = self.dir / ".mosquitto.conf"
        lines = [f"listener {self.broker_port} 127.0.0.1", "allow_anonymous true", "persistence false"]
        if os.geteuid() == 0:
            lines.append("user root")
        conf.write_text("\n".join(lines) + "\n")
        self.broker = subprocess.Popen([shutil.which("mosquitto") or "mosquitto", "-c", str(conf)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        deadline = time.monotonic() + 10
        while not port_open(self.broker_port):
            if time.monotonic() > deadline or self.broker.poll() is not None:
                raise RuntimeError("mosquitto did not start")
            time.sleep(0.05)

    def substitute(self, text: str, sims: List[subprocess.Popen]) -> str:
        """The block as run: port names, service and broker ports, /tmp/."""
        text = text.replace("/tmp/", f"{self.tmp}/")
        names: Dict[str, str] = {}
        for name in dict.fromkeys(PORT_NAME.findall(text)):
            sim = self.start_sim()
            sims.append(sim)
            names[name] = sim.link  # type: ignore[attr-defined]
        if names:
            text = PORT_NAME.sub(lambda m: names[m.group(0)], text)
        text = SERVICE_PORT.sub(self.service_port, text)
        if BROKER_PORT.search(text):
            self.start_broker()
            text = BROKER_PORT.sub(str(self.broker_port), text)
        return text

    def command(self, block: Block, text: str) -> List[str]:
        """Writes the block's source and returns the command that runs it."""
        work = self.dir
        n = block.line
        if block.kind == "sh":
            script = work / f".block-{n}.sh"
            script.write_text(text)
            return ["bash", "-euo", "pipefail", str(script)]
        if block.kind == "python":
            script = work / f".block-{n}.py"
            script.write_text(text)
            return [DEBIAN_PYTHON if Path(DEBIAN_PYTHON).exists() else sys.executable, str(script)]
        if block.kind in ("c", "cpp"):
            source = work / f".block-{n}.{block.kind}"
            source.write_text(text)
            exe = work / f".block-{n}"
            if block.kind == "c":
                cmd = ["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", f"-I{SOURCE / 'include'}",
                       str(source), "-o", str(exe), f"-L{self.build.library.parent}", "-lKavro_DLL",
                       f"-Wl,-rpath,{self.build.library.parent}"]
            else:
                cmd = ["c++", "-std=c++17", "-Wall", "-Wextra", "-Werror", f"-I{SOURCE / 'include'}",
                       f"-I{SOURCE / 'sim'}", f"-I{SOURCE / 'src'}", str(source), "-o", str(exe),
                       str(self.build.root / "sim" / "libkavro_sim.a"),
                       str(self.build.root / "sim" / "libkavro_sim_model.a"),
                       str(self.build.root / "src" / "libkavro_codec.a"),
                       f"-L{self.build.library.parent}", "-lKavro_DLL",
                       f"-Wl,-rpath,{self.build.library.parent}", "-lutil", "-pthread"]
            self.compile(block, cmd)
            return [str(exe)]
        if block.kind == "csharp":
            source = work / f".block-{n}.cs"
            source.write_text(text)
            exe = work / f".block-{n}.exe"
            shutil.copy(self.build.wrapper, work / "Kavro.Net.dll")
            self.compile(block, ["mcs", "-nologo", f"-out:{exe}", "-r:Kavro.Net.dll", str(source)])
            return ["env", f"LD_LIBRARY_PATH={self.build.library.parent}", "mono", str(exe)]
        raise Unknown(f"{block.where}: nothing runs '{block.kind}'")

    def compile(self, block: Block, cmd: List[str]) -> None:
        done = subprocess.run(cmd, cwd=self.dir, env=self.env(), capture_output=True, text=True,
                              timeout=BLOCK_TIMEOUT)
        if done.returncode != 0:
            raise AssertionError(f"compiling failed:\n{done.stdout}{done.stderr}")

    def run(self, block: Block, text: str) -> str:
        """Runs a block; returns its output, raises AssertionError on failure."""
        cmd = self.command(block, text)
        log = self.dir / f".block-{block.line}.log"
        with open(log, "w") as out:
            proc = subprocess.Popen(cmd, cwd=self.dir, env=self.env(), stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True)
        if "background" in block.options:
            self.long_lived.append(proc)
            self.wait_ready(proc, log, text)
            return log.read_text()
        try:
            if "interrupt" in block.options:
                try:
                    proc.wait(float(block.options["interrupt"]))
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGINT)
            proc.wait(BLOCK_TIMEOUT)
        except subprocess.TimeoutExpired:
            stop(proc)
            raise AssertionError(f"still running after {BLOCK_TIMEOUT} s:\n{log.read_text()}")
        finally:
            stop(proc)
        output = log.read_text()
        if proc.returncode != 0:
            raise AssertionError(f"exit {proc.returncode}:\n{output}")
        return output

    def wait_ready(self, proc: subprocess.Popen, log: Path, text: str) -> None:
        """A background block is ready once it has printed a line and the
        loopback ports it names, itself or through its files, accept."""
        named = text + "".join((self.dir / f).read_text() for f in self.files if f in text)
        ports = [int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", named)]
        ports = [p for p in ports if p != self.broker_port]
        deadline = time.monotonic() + 15
        while True:
            output = log.read_text()
            if proc.poll() is not None:
                raise AssertionError(f"background block ended with exit {proc.returncode}:\n{output}")
            if "\n" in output and all(port_open(p) for p in ports):
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"background block not ready after 15 s:\n{output}")
            time.sleep(0.05)

    def close(self) -> None:
        for proc in self.long_lived:
            stop(proc)
        if self.broker is not None:
            stop(self.broker)
        shutil.rmtree(self.dir, ignore_errors=True)


def run_readme(readme: Path, build: Build, verbose: bool) -> Dict[str, int]:
    tally = {"passed": 0, "failed": 0, "skipped": 0}
    rel = readme.relative_to(SOURCE)
    try:
        blocks = parse(readme)
        for block in blocks:
            check(block)
    except Unknown as e:
        print(f"FAIL {e}")
        tally["failed"] += 1
        return tally
    # A file block must be used by a later runnable block.
    for i, block in enumerate(blocks):
        if role(block) == "file":
            name = block.options["file"]
            if not any(role(b) == "run" and name in b.text for b in blocks[i + 1:]):
                print(f"FAIL {block.where}: file {name} is named by no later runnable block")
                tally["failed"] += 1
    if not any(role(b) != "sample" for b in blocks):
        if verbose:
            print(f"     {rel}: no runnable blocks")
        return tally
    session = Session(readme, build, verbose)
    skipped_files: set = set()
    try:
        for block in blocks:
            kind_role = role(block)
            if kind_role == "sample":
                continue
            label = f"{block.where} {block.kind} {' '.join(k + ('=' + v if v else '') for k, v in block.options.items())}".rstrip()
            try:
                needs(block, block.text, build)
                if any(f in block.text for f in skipped_files):
                    raise Skip("a file it uses was skipped")
            except Skip as why:
                print(f"SKIP {label}: {why}")
                tally["skipped"] += 1
                if kind_role == "file":
                    skipped_files.add(block.options["file"])
                continue
            if kind_role == "file":
                sims = session.long_lived
                text = session.substitute(block.text, sims)
                (session.dir / block.options["file"]).write_text(text)
                session.files.append(block.options["file"])
                continue
            sims: List[subprocess.Popen] = []
            started = time.monotonic()
            try:
                text = session.substitute(block.text, sims)
                output = session.run(block, text)
                if "background" in block.options:
                    session.long_lived.extend(sims)
                    sims = []
                failure = failed_open(session, block)
                if failure:
                    raise AssertionError(failure)
                print(f"PASS {label} ({time.monotonic() - started:.1f} s)")
                if verbose:
                    print("     " + output.rstrip().replace("\n", "\n     "))
                tally["passed"] += 1
            except (AssertionError, RuntimeError, subprocess.TimeoutExpired) as e:
                print(f"FAIL {label}: {e}")
                print("     the block as run:\n     " + block.text.rstrip().replace("\n", "\n     "))
                tally["failed"] += 1
            finally:
                for sim in sims:
                    stop(sim)
    finally:
        session.close()
    return tally


def failed_open(session: Session, block: Block) -> Optional[str]:
    """A program that opens a port must say why when the port does not
    open: it is run once more with a port that does not exist, and must
    fail with the system's reason."""
    if block.kind not in ("c", "python", "csharp") or not PORT_NAME.search(block.text):
        return None
    missing = f"{session.tmp}/no-such-port"
    text = PORT_NAME.sub(missing, block.text)
    text = SERVICE_PORT.sub(session.service_port, text)
    cmd = session.command(block, text)
    done = subprocess.run(cmd, cwd=session.dir, env=session.env(), capture_output=True, text=True,
                          timeout=BLOCK_TIMEOUT, stdin=subprocess.DEVNULL)
    output = done.stdout + done.stderr
    if done.returncode == 0:
        return f"with a port that does not exist it exits 0:\n{output}"
    if os.strerror(2) not in output:  # ENOENT
        return f"with a port that does not exist it does not give the reason ('{os.strerror(2)}'):\n{output}"
    return None


def tracked_readmes() -> List[Path]:
    try:
        out = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "--cached", "--others",
                              "--exclude-standard", "--", "README.md", "*/README.md"],
                             capture_output=True, text=True, check=True).stdout.split()
        return sorted({SOURCE / p for p in out if (SOURCE / p).exists()})
    except (OSError, subprocess.CalledProcessError):
        return sorted(p for p in SOURCE.rglob("README.md")
                      if not any(part in {"build", ".git"} or part.startswith(".")
                                 for part in p.relative_to(SOURCE).parts[:-1]))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=Path, help="the build tree under test")
    parser.add_argument("--only", action="append", default=[], help="README path(s) relative to the source")
    parser.add_argument("--list", action="store_true", help="list the blocks and what is done with each")
    parser.add_argument("-v", "--verbose", action="store_true", help="print each block's output")
    args = parser.parse_args()
    build = Build(args.build.resolve())
    readmes = [SOURCE / p for p in args.only] if args.only else tracked_readmes()
    if args.list:
        status = 0
        for readme in readmes:
            try:
                for block in parse(readme):
                    check(block)
                    print(f"{block.where}: {block.kind} {block.options or ''} -> {role(block)}")
            except Unknown as e:
                print(f"FAIL {e}")
                status = 1
        return status
    for needed in (build.library, build.sim):
        if not needed.exists():
            print(f"FAIL {needed} not built")
            return 1
    total = {"passed": 0, "failed": 0, "skipped": 0}
    for readme in readmes:
        for key, value in run_readme(readme, build, args.verbose).items():
            total[key] += value
    print(f"{total['passed']} passed, {total['failed']} failed, {total['skipped']} skipped "
          f"in {len(readmes)} READMEs")
    if total["failed"]:
        return 1
    return 77 if total["skipped"] else 0


if __name__ == "__main__":
    sys.exit(main())
