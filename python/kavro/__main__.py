"""python -m kavro [--port PATH] [--address N]: a guided demo of the binding.

Runs reset, state, enable, a card cycle and the address query against the
unit on ``--port``, or, without it, against a ``kavro-sim`` this program
starts: the one in ``KAVRO_SIM``, on ``PATH``, or next to the loaded library
(an installed ``bin/`` or a build tree's ``sim/``). Exit status: 0 every step
succeeded, 1 the unit refused a step, 2 a protocol or port failure, 141
(128 + SIGPIPE, what a shell shows for a program ended by a closed pipe) the
reader of its output went away, as in ``python3 -m kavro | head -3``.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
from typing import Callable, List, Optional, Sequence, Tuple

import kavro

EXIT_OK, EXIT_REFUSED, EXIT_FAILURE = 0, 1, 2
EXIT_BROKEN_PIPE = 128 + 13  # SIGPIPE's number on Linux


def find_sim() -> Tuple[Optional[str], List[str]]:
    """The kavro-sim to start, and the places looked at."""
    looked: List[str] = []
    env = os.environ.get("KAVRO_SIM")
    if env:
        looked.append(env)
        if os.access(env, os.X_OK):
            return env, looked
    found = shutil.which("kavro-sim")
    looked.append("kavro-sim on PATH")
    if found:
        return found, looked
    libdir = os.path.dirname(os.path.realpath(kavro.lib.path)) if os.sep in kavro.lib.path else ""
    if libdir:
        for rel in ("../bin/kavro-sim", "../sim/kavro-sim"):
            candidate = os.path.normpath(os.path.join(libdir, rel))
            looked.append(candidate)
            if os.access(candidate, os.X_OK):
                return candidate, looked
    return None, looked


def hex_bytes(data: bytes) -> str:
    return " ".join(f"{b:02X}" for b in data)


def run(port: str, address: int) -> int:
    print(f"library: {kavro.lib.path}")
    print(f"library version: {kavro.version()}\n")
    worst = EXIT_OK
    with kavro.open(port, address=address) as unit:

        def show_state(state: bytes) -> None:
            print(f"  data: {hex_bytes(state)}")

        def show_reset(info: bytes) -> None:
            print(f"  data: {hex_bytes(info)}")
            text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in info)
            print(f'  text: "{text}"')

        def show_address(a: int) -> None:
            print(f"  data: {a:02X}\n  address: {a}")

        steps: Sequence[Tuple[str, str, Callable[[], object], Optional[Callable[..., None]]]] = (
            ("reset the unit and read its 16 bytes of identification", "reset", unit.reset,
             show_reset),
            ("query its six state bytes", "state", unit.query_state, show_state),
            ("enable it", "enable", lambda: unit.enable("1"), None),
            ("take the card at the front in", "capture back", unit.capture_back, None),
            ("give it back to the front", "eject front", unit.eject_front, None),
            ("capture it into the bin", "capture out", unit.capture_out, None),
            ("query the state again", "state", unit.query_state, show_state),
            ("ask for the unit's address (sent to the broadcast field 99)", "get-address",
             unit.get_address, show_address),
        )  # fmt: skip
        for n, (what, name, call, show) in enumerate(steps, 1):
            print(f"{n}. {what}")
            try:
                data = call()
            except kavro.KavroError as e:
                print(f"{name}: {e.name}: {str(e).splitlines()[0]}")
                worst = max(worst, EXIT_REFUSED if isinstance(e, kavro.UnitRefused) else EXIT_FAILURE)
            else:
                print(f"{name}: KV_OK")
                if show is not None:
                    show(data)
            for line in unit.last_trace:
                print(f"  {line}")
            print()
    return worst


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        status = demo(argv)
        # Inside the try: a reader that went away shows here, not at exit.
        sys.stdout.flush()
    except BrokenPipeError:
        # Python's own advice: stdout to /dev/null, so that the flush at exit
        # finds nothing to write, and a quiet end.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    return status


def demo(argv: Optional[Sequence[str]]) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m kavro",
        description="A guided demo of the kavro binding: reset, state, enable, a card cycle "
        "and the address query. Without --port it starts a simulated unit (kavro-sim).",
    )
    parser.add_argument("-p", "--port", help="serial device of the unit, e.g. /dev/ttyUSB0")
    parser.add_argument("-a", "--address", type=int, default=0, help="unit address 0 to 15")
    args = parser.parse_args(argv)

    sim: Optional[subprocess.Popen[str]] = None
    port = args.port
    try:
        if port is None:
            path, looked = find_sim()
            if path is None:
                print("kavro: no --port given and no kavro-sim found; looked at:\n  "
                      + "\n  ".join(looked), file=sys.stderr)
                return EXIT_FAILURE
            # Paced like a real unit at 9600 baud, starting disabled so that the
            # enable step shows its effect.
            sim = subprocess.Popen(
                [path, "--quiet", "--pace", "9600", "--address", str(args.address)],
                stdout=subprocess.PIPE, text=True,
            )  # fmt: skip
            assert sim.stdout is not None
            port = sim.stdout.readline().strip()
            if not port:
                print(f"kavro: {path} did not start", file=sys.stderr)
                return EXIT_FAILURE
            print(f"kavro: no --port given: using the simulated unit {path} on {port}",
                  file=sys.stderr)
        return run(port, args.address)
    except kavro.KavroError as e:
        print(f"kavro: {e}", file=sys.stderr)
        return EXIT_FAILURE
    finally:
        if sim is not None:
            sim.terminate()
            sim.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
