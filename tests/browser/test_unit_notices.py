"""What the panel tells a technician before trusting a unit: a simulated unit
is marked as such, a unit that is not online says why, and commands that may
cut the unit off ask before anything is sent. Served by a real kavrod with a
built-in simulated unit and a unit whose port does not exist."""

import json
import os
import shutil
import tempfile
import urllib.request

import pytest

from browser import Browser
from rig import KAVROD, Kavrod, free_port

SIM, GONE = "Simulated1", "Gone1"
MISSING = "/dev/serial/by-id/usb-kavro-test-not-plugged-in"


@pytest.fixture(scope="module")
def rig():
    tmp = tempfile.mkdtemp(prefix="kavro-notices-")
    port = free_port()
    config = {"listen": f"127.0.0.1:{port}",
              "units": [{"name": SIM, "port": "@sim", "pollMs": 0},
                        {"name": GONE, "port": MISSING, "pollMs": 0}]}
    path = os.path.join(tmp, "kavrod.json")
    with open(path, "w") as f:
        json.dump(config, f)
    service = Kavrod(KAVROD, path, port, os.path.join(tmp, "kavrod.log")).start()
    browser = Browser().start()
    browser.viewport(1280, 800)
    browser.navigate(service.base + "/")
    browser.wait(f"{card(SIM)}?.querySelector('.badge').textContent === 'Online'")

    class Rig:
        pass

    r = Rig()
    r.service, r.browser = service, browser
    yield r
    browser.close()
    service.stop()
    shutil.rmtree(tmp, ignore_errors=True)


def card(unit, sel=""):
    return f"document.querySelector('.unit[data-unit=\"{unit}\"] {sel}')"


def visible(b, expression):
    return b.js(f"{expression}.getClientRects().length > 0")


def sent(service, message):
    """How many commands of this name the service has taken, by its metrics."""
    with urllib.request.urlopen(service.base + "/metrics", timeout=5) as r:
        lines = r.read().decode().splitlines()
    return sum(float(l.rsplit(" ", 1)[1]) for l in lines
               if l.startswith("kavrod_commands_total{") and f'name="{message}"' in l)


def test_simulated_unit_wears_a_badge_and_a_missing_one_says_why(rig):
    b = rig.browser
    assert visible(b, card(SIM, ".sim-badge"))
    assert "Simulated" in b.js(f"{card(SIM, '.sim-badge')}.textContent")
    assert not visible(b, card(GONE, ".sim-badge"))
    assert not visible(b, card(SIM, ".device-reason"))

    b.wait(f"{card(GONE, '.badge')}.textContent === 'No device'")
    b.wait(f"{card(GONE, '.device-reason')}.dataset.reason === 'noSuchDevice'")
    assert visible(b, card(GONE, ".device-reason"))
    reason = b.js(f"{card(GONE, '.device-reason')}.textContent")
    assert "no such device" in reason and MISSING in reason, reason


# (message, inputs, words the question must hold)
RISKY = [
    ("Kavro.SetBaud", {"baud": "9600"}, ["9600 baud", "unreachable"]),
    ("Kavro.SetMacAddr", {"newAddress": "0"}, ["from 0 to 0", "unreachable"]),
    ("Kavro.MacInit", {"address": "0", "param1": "'0'", "param2": "'0'"}, ["unreachable"]),
]


@pytest.mark.parametrize("message,inputs,words", RISKY)
def test_a_command_that_may_cut_the_unit_off_asks_first(rig, message, inputs, words):
    b = rig.browser
    form = f'.unit[data-unit="{SIM}"] form[data-command="{message}"]'
    for field, value in inputs.items():
        b.fill(f'{form} [name="{field}"]', value)
    dialog = "document.querySelector('#confirm-dialog')"
    trace = "window.kavroPanel.trace.entries.length"
    before = b.js(trace)

    # One click, then Cancel; one click, then Escape: nothing is sent.
    for refuse in ("#confirm-cancel", "Escape"):
        b.click(f"{form} button")
        b.wait(f"{dialog}.open", what="the confirmation")
        question = b.js("document.querySelector('#confirm-title').textContent + ' ' + "
                        "document.querySelector('#confirm-text').textContent")
        for w in words:
            assert w in question, (w, question)
        if refuse == "Escape":
            b.key("Escape")
        else:
            b.click(refuse)
        b.wait(f"!{dialog}.open", what="the dialog to close")
        assert b.js(trace) == before
        assert sent(rig.service, message) == 0

    # Confirmed: the command goes out, once.
    b.click(f"{form} button")
    b.wait(f"{dialog}.open")
    b.click("#confirm-ok")
    b.wait(f"{trace} > {before}", what=f"{message} to complete")
    assert sent(rig.service, message) == 1
    assert b.js("window.kavroPanel.trace.entries.at(-1).lines.length") > 0
