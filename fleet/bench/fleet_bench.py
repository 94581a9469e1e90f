#!/usr/bin/python3
"""The fleet view against a small fleet and a full one, in one run.

    python3 fleet/bench/fleet_bench.py [--sites 2000] [--small 20] [--units 2]
        [--rate 50] [--seconds 10] [--page build/default/fleet/page]

For each size: a fresh tests' broker (fleet/tests/broker.mjs, no accounts),
the built page in Debian's headless Chromium on ?broker=ws://127.0.0.1:WS/,
then load.mjs publishes the fleet. Measured: the time from the start of the
load until the page shows every unit with nothing pending; the page's own
render figures (window.kavroFleet.stats()) during the load and during a
churn of --rate status changes a second for --seconds; the time of a search
and of a filter click until the page has rendered and settled; and the JS
heap after a garbage collection. Prints a table of both sizes and the ratio
full / small. Speed is never judged here: it exits non-zero only when it
could not measure (broker or browser failed, the page never settled within
--deadline seconds).
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET = os.path.dirname(HERE)
ROOT = os.path.dirname(FLEET)
sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))

from browser import Browser  # noqa: E402


class CannotMeasure(Exception):
    pass


# Runs in the page every animation frame: notes when the page first shows
# the expected units with nothing pending and when it has taken every
# message of the load (wall clock, to compare with the load's start in this
# process), and the time of each render it made.
SAMPLER = """
const [expected, messages] = arguments;
const w = window;
w.kavroBench = {settledAt: null, handledAt: null, samples: [], renders: 0};
const b = w.kavroBench;
b.renders = w.kavroFleet.stats().renders;
const first = w.kavroFleet.stats().messages;
function frame() {
  const s = w.kavroFleet.stats();
  if (s.renders !== b.renders) {
    b.samples.push(s.lastRenderMs);
    b.renders = s.renders;
  }
  if (b.handledAt === null && s.messages - first >= messages) b.handledAt = Date.now();
  if (b.settledAt === null && s.units === expected && s.pending === 0 &&
      document.body.dataset.pending === '0')
    b.settledAt = Date.now();
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
"""

# Does one action in the page (a search typed, a filter clicked) and
# resolves with the milliseconds until the page has rendered once more and
# has nothing pending, as the page's own clock tells them.
ACTION = """
const [kind, selector, value, done] = arguments;
const e = document.querySelector(selector);
if (!e) { done({error: 'no element ' + selector}); return; }
const before = window.kavroFleet.stats().renders;
const t0 = performance.now();
if (kind === 'search') {
  e.value = value;
  e.dispatchEvent(new Event('input', {bubbles: true}));
} else {
  e.click();
}
const deadline = t0 + 60000;
function frame() {
  const s = window.kavroFleet.stats();
  if (s.renders > before && s.pending === 0 && document.body.dataset.pending === '0') {
    done({ms: performance.now() - t0, renders: s.renders - before});
  } else if (performance.now() > deadline) {
    done({error: 'not settled after ' + kind});
  } else {
    requestAnimationFrame(frame);
  }
}
requestAnimationFrame(frame);
"""


def start_broker():
    p = subprocess.Popen(
        ["node", os.path.join(FLEET, "tests", "broker.mjs")],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    line = p.stdout.readline()
    try:
        return p, json.loads(line)
    except ValueError:
        p.kill()
        raise CannotMeasure(f"the broker did not start (it printed {line!r})") from None


def load(tcp, sites, units, extra=(), timeout=600):
    cmd = ["node", os.path.join(HERE, "load.mjs"), "--url", f"mqtt://127.0.0.1:{tcp}"]
    cmd += ["--sites", str(sites), "--units", str(units), *extra]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise CannotMeasure(f"load.mjs failed: {r.stderr.strip()}")
    return [json.loads(line) for line in r.stdout.splitlines() if line.strip()]


def wait_settled(b, deadline, what):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if b.js("window.kavroBench.settledAt") is not None and b.js("window.kavroFleet.stats().pending") == 0:
            return
        time.sleep(0.05)
    raise CannotMeasure(f"the page did not settle {what} within {deadline} s: {b.js('window.kavroFleet.stats()')}")


def heap(b):
    b.driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    return b.driver.execute_cdp_cmd("Runtime.getHeapUsage", {})["usedSize"]


def action(b, kind, selector, value=""):
    r = b.driver.execute_async_script(ACTION, kind, selector, value)
    if "error" in r:
        raise CannotMeasure(r["error"])
    return r["ms"]


def render_figures(samples, renders, total_ms):
    return {
        "renders": renders,
        "meanRenderMs": total_ms / renders if renders else None,
        "maxRenderMs": max(samples) if samples else None,
    }


def measure(b, args, sites):
    broker, ports = start_broker()
    try:
        expected = sites * args.units
        b.navigate(f"{args.url}?broker=ws://127.0.0.1:{ports['ws']}/")
        connected = "window.kavroFleet && window.kavroFleet.stats().connected"
        try:
            b.wait(connected, timeout=5)
        except AssertionError:
            # A page that asks for the account first: connect without one,
            # as a person would with the form's button.
            if not b.js(f"!!document.querySelector({json.dumps(args.connect)})"):
                raise
            b.click(args.connect)
            b.wait(connected, timeout=args.deadline, what="connected")
        b.driver.execute_script(SAMPLER, expected, sites * (args.units + 1))
        start = b.js("window.kavroFleet.stats()")

        t0 = time.time()
        published = load(ports["tcp"], sites, args.units, ["--seed", str(args.seed)])[0]
        wait_settled(b, args.deadline, f"with {expected} units")
        shown_s = b.js("window.kavroBench.settledAt") / 1000 - t0
        handled_at = b.js("window.kavroBench.handledAt")
        after = b.js("window.kavroFleet.stats()")
        samples = b.js("window.kavroBench.samples.slice()")
        fig = {
            "sites": sites,
            "units": expected,
            "publishS": published["seconds"],
            "shownS": shown_s,
            "handledS": None if handled_at is None else handled_at / 1000 - t0,
            "messages": after["messages"] - start["messages"],
            "load": render_figures(
                samples, after["renders"] - start["renders"], after["totalRenderMs"] - start["totalRenderMs"]
            ),
            "heapBytes": heap(b),
        }

        # Churn, from the fleet as loaded.
        b.js("(window.kavroBench.samples = [], 0)")
        before = b.js("window.kavroFleet.stats()")
        churn = load(
            ports["tcp"],
            sites,
            args.units,
            ["--seed", str(args.seed), "--rate", str(args.rate), "--seconds", str(args.seconds), "--churn-only"],
        )[0]
        b.wait(
            "window.kavroFleet.stats().pending === 0 && document.body.dataset.pending === '0'",
            timeout=args.deadline,
            what="settled after the churn",
        )
        after = b.js("window.kavroFleet.stats()")
        samples = b.js("window.kavroBench.samples.slice()")
        fig["churn"] = render_figures(
            samples, after["renders"] - before["renders"], after["totalRenderMs"] - before["totalRenderMs"]
        )
        fig["churn"]["messages"] = churn["messages"]
        fig["churn"]["handled"] = after["messages"] - before["messages"]

        # A search for one site, then cleared; a filter clicked on, then off.
        fig["searchMs"] = action(b, "search", args.search, "kiosk-0007")
        fig["searchClearMs"] = action(b, "search", args.search, "")
        fig["filterMs"] = action(b, "click", args.filter)
        fig["filterOffMs"] = action(b, "click", args.filter)
        return fig
    finally:
        broker.terminate()
        broker.wait(timeout=30)


def table(small, full):
    def ms(x):
        return "–" if x is None else f"{x:.1f} ms"

    rows = [
        ("units shown", lambda f: f"{f['units']:,} ({f['sites']:,} sites)", None),
        ("load.mjs publishing the fleet", lambda f: f"{f['publishS']:.2f} s", lambda f: f["publishS"]),
        ("from the load's start until every unit is shown", lambda f: f"{f['shownS']:.2f} s", lambda f: f["shownS"]),
        (
            "from the load's start until the page has every message",
            lambda f: "–" if f["handledS"] is None else f"{f['handledS']:.2f} s",
            lambda f: f["handledS"],
        ),
        ("messages the page handled in the load", lambda f: f"{f['messages']:,}", lambda f: f["messages"]),
        ("renders during the load", lambda f: f"{f['load']['renders']}", lambda f: f["load"]["renders"]),
        ("render during the load, mean", lambda f: ms(f["load"]["meanRenderMs"]), lambda f: f["load"]["meanRenderMs"]),
        ("render during the load, longest", lambda f: ms(f["load"]["maxRenderMs"]), lambda f: f["load"]["maxRenderMs"]),
        (
            "churn: messages sent / handled, renders",
            lambda f: f"{f['churn']['messages']} / {f['churn']['handled']}, {f['churn']['renders']}",
            None,
        ),
        ("render during the churn, mean", lambda f: ms(f["churn"]["meanRenderMs"]), lambda f: f["churn"]["meanRenderMs"]),
        ("render during the churn, longest", lambda f: ms(f["churn"]["maxRenderMs"]), lambda f: f["churn"]["maxRenderMs"]),
        ("search for one site until settled", lambda f: ms(f["searchMs"]), lambda f: f["searchMs"]),
        ("search cleared until settled", lambda f: ms(f["searchClearMs"]), lambda f: f["searchClearMs"]),
        ("filter clicked until settled", lambda f: ms(f["filterMs"]), lambda f: f["filterMs"]),
        ("filter off until settled", lambda f: ms(f["filterOffMs"]), lambda f: f["filterOffMs"]),
        ("JS heap after a collection", lambda f: f"{f['heapBytes'] / 1e6:.1f} MB", lambda f: f["heapBytes"]),
    ]
    out = ["| | small | full | full / small |", "|---|---|---|---|"]
    for name, show, value in rows:
        ratio = ""
        if value is not None and value(small) and value(full) is not None:
            ratio = f"{value(full) / value(small):.2f}"
        out.append(f"| {name} | {show(small)} | {show(full)} | {ratio} |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sites", type=int, default=2000, help="sites of the full fleet (default 2000)")
    ap.add_argument("--small", type=int, default=20, help="sites of the small fleet (default 20)")
    ap.add_argument("--units", type=int, default=2, help="units a site (default 2)")
    ap.add_argument("--rate", type=float, default=50, help="status changes a second in the churn (default 50)")
    ap.add_argument("--seconds", type=float, default=10, help="seconds of churn (default 10)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--page", default=os.path.join(ROOT, "build", "default", "fleet", "page"))
    ap.add_argument("--search", default="#search", help="the page's search field")
    ap.add_argument("--filter", default='[data-filter="jammed"]', help="the filter button clicked")
    ap.add_argument("--connect", default="#connect", help="the button that connects, if the page waits for it")
    ap.add_argument("--deadline", type=float, default=300, help="seconds to wait for the page to settle")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON too")
    args = ap.parse_args()
    if args.sites < 1 or args.small < 1 or args.units < 1 or args.sites > 1000000:
        ap.error("--sites, --small and --units must be at least 1")
    if not os.path.isfile(os.path.join(args.page, "index.html")):
        ap.error(f"no built page in {args.page} (build the kavro_fleet_page target)")
    args.url = "file://" + os.path.abspath(os.path.join(args.page, "index.html"))

    b = Browser()
    try:
        try:
            b.start()
        except Exception as e:
            raise CannotMeasure(f"the browser did not start: {e}") from None
        small = measure(b, args, args.small)
        full = measure(b, args, args.sites)
    except (CannotMeasure, AssertionError, subprocess.TimeoutExpired) as e:
        print(f"fleet_bench: cannot measure: {e}", file=sys.stderr)
        return 1
    finally:
        b.close()
    print(
        f"fleet view, {args.units} units a site, churn {args.rate:g} changes/s for {args.seconds:g} s, "
        f"{os.cpu_count()} cores, {time.strftime('%Y-%m-%d')}"
    )
    print(table(small, full))
    if args.json:
        print(json.dumps({"small": small, "full": full}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
