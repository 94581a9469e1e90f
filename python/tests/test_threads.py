"""The Unit's lock: two threads on one Unit never mix their exchanges on the
line; threads on different Units run side by side."""

from __future__ import annotations

import threading
import time
from typing import Callable, List

import kavro
from conftest import Sim, frames

ROUNDS = 12


def hammer(calls: List[Callable[[], object]]) -> List[BaseException]:
    errors: List[BaseException] = []
    start = threading.Barrier(len(calls))

    def worker(call: Callable[[], object]) -> None:
        start.wait()
        try:
            for _ in range(ROUNDS):
                call()
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(c,)) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return errors


def test_two_threads_on_one_unit_take_turns(start_sim: Callable[..., Sim]) -> None:
    # Paced like a real line, every exchange lasts milliseconds: without the
    # lock the second thread's frame would land inside the first's exchange.
    sim = start_sim("--enabled", "--pace", "38400")
    with kavro.open(sim.path) as unit:
        errors = hammer([unit.query_state, lambda: unit.set_auto_eject_time("5")])
    assert errors == []
    got = frames(sim.received())
    assert len(got) == 2 * 2 * ROUNDS
    # Command, its ENQ, command, its ENQ, ...: never two commands in a row.
    assert [f[0] for f in got] == [0x02, 0x05] * (2 * ROUNDS)
    texts = [f[5:7] for f in got[::2]]
    assert texts.count(b"AP") == texts.count(b"ST") == ROUNDS


def test_a_waiting_unit_does_not_hold_up_another(start_sim: Callable[..., Sim]) -> None:
    # The first unit answers after 3 s; the call waits inside the library
    # without the GIL, so another thread works the second unit meanwhile.
    slow = start_sim("--enabled", "-f", "reply-delay=3000")
    fast = start_sim("--enabled")
    with kavro.open(slow.path) as a, kavro.open(fast.path) as b:
        slow_done = threading.Event()
        fast_finished_first: List[bool] = []

        def run_slow() -> None:
            a.query_state()
            slow_done.set()

        t = threading.Thread(target=run_slow)
        t.start()
        while not slow.received():  # the slow command is on its way
            time.sleep(0.01)
        for _ in range(5):
            assert b.query_state() == b"110030"
        fast_finished_first.append(not slow_done.is_set())
        t.join(timeout=30)
    assert slow_done.is_set()
    assert fast_finished_first == [True]
