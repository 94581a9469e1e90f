"""One query_state() through the binding against the same state query called
from C, on one open port to one kavro-sim, alternating round by round in one
run so that the machine's noise falls on both.

    python3 python/bench/query_state_bench.py [--rounds N]

Paths default to the build tree build/default; CTest passes them. The C
figure is timed inside C around the call alone; the binding's includes the
ctypes crossing and the Unit's work. Prints the medians and their ratio
(goal: the binding at most 1.3 x the C call).
"""

from __future__ import annotations

import argparse
import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "default"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3000)
    ap.add_argument("--library", default=str(BUILD / "src" / "libKavro_DLL.so"))
    ap.add_argument("--helper", default=str(BUILD / "python" / "libkavro_bench_c.so"))
    ap.add_argument("--sim", default=str(BUILD / "sim" / "kavro-sim"))
    args = ap.parse_args()

    os.environ["KAVRO_LIBRARY"] = args.library
    sys.path.insert(0, str(ROOT / "python"))
    import kavro

    helper = ctypes.CDLL(args.helper)
    c_query = helper.kavro_bench_query_state
    c_query.restype = ctypes.c_longlong
    c_query.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.POINTER(ctypes.c_int)]

    sim = subprocess.Popen([args.sim, "--quiet", "--enabled"], stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout is not None
        path = sim.stdout.readline().strip()
        with kavro.open(path) as unit:
            result = ctypes.c_int()
            py_ns, c_ns = [], []
            for i in range(args.rounds + 50):
                t0 = time.perf_counter_ns()
                unit.query_state()
                t1 = time.perf_counter_ns()
                c = c_query(unit.handle, 0, ctypes.byref(result))
                if result.value != 0:
                    raise SystemExit(f"C call: result {result.value}")
                if i >= 50:  # warm-up left out
                    py_ns.append(t1 - t0)
                    c_ns.append(c)
    finally:
        sim.terminate()
        sim.wait(timeout=10)

    py, c = statistics.median(py_ns) / 1000, statistics.median(c_ns) / 1000
    print(f"rounds: {args.rounds} each, alternating, one kavro-sim on a pseudo-terminal")
    print(f"C call, median: {c:.1f} us (min {min(c_ns) / 1000:.1f})")
    print(f"binding query_state(), median: {py:.1f} us (min {min(py_ns) / 1000:.1f})")
    print(f"ratio binding / C: {py / c:.3f} (goal <= 1.3)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
