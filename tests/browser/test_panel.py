"""The unit panel in Debian's headless Chromium, served by a real kavrod over
two kavro-sim processes: CardReader1 polled, for the card cycle and the
unplug/replug; CardReader2 unpolled and with no state decoding, whose second
exchange (after the service's probe) is garbled by a fault.

The tests run in file order and share one browser page, as a technician's
session would: the state each one leaves is the next one's start.
"""

import json
import os
import re
import shutil
import tempfile
import time
import urllib.parse

import sys

import pytest

from browser import Browser
from rig import KAVRO_SIM, KAVROD, SHOTS, Kavrod, SimUnit, free_port

# The typed bytes every front end is tested with, one table for all of them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "service", "tests"))
from typed_bytes import TYPED, enable_tx  # noqa: E402


U1, U2 = "CardReader1", "CardReader2"


@pytest.fixture(scope="module")
def rig():
    tmp = tempfile.mkdtemp(prefix="kavro-panel-")
    faults = os.path.join(tmp, "unit2.faults")
    with open(faults, "w") as f:
        f.write("none             # the service's probe after the port opens\n"
                "bad-bcc          # the test's state query\n"
                "reply-delay=1500 # the next one, slow enough to watch it run\n")
    sims = {
        U1: SimUnit(KAVRO_SIM, os.path.join(tmp, "unit1"), "--card", "front").start(),
        U2: SimUnit(KAVRO_SIM, os.path.join(tmp, "unit2"), "--script", faults).start(),
    }
    config = {
        "listen": f"127.0.0.1:{free_port()}",
        "units": [
            {"name": U1, "port": sims[U1].link, "pollMs": 200, "profile": "kavro-sim"},
            {"name": U2, "port": sims[U2].link, "pollMs": 0, "profile": "none"},
        ],
    }
    config_path = os.path.join(tmp, "kavrod.json")
    with open(config_path, "w") as f:
        json.dump(config, f)
    service = Kavrod(KAVROD, config_path, int(config["listen"].rsplit(":", 1)[1]),
                     os.path.join(tmp, "kavrod.log"))
    service.start()
    browser = Browser().start()
    os.makedirs(SHOTS, exist_ok=True)

    class Rig:
        pass

    r = Rig()
    r.sims, r.service, r.browser, r.tmp = sims, service, browser, tmp
    yield r
    browser.close()
    service.stop()
    for s in sims.values():
        s.stop()
    shutil.rmtree(tmp, ignore_errors=True)


def card(unit, sel=""):
    return f"document.querySelector('.unit[data-unit=\"{unit}\"] {sel}')"


def form(unit, message, sel=""):
    return card(unit, f'form[data-command="{message}"] {sel}')


def text(unit, sel):
    return f"({card(unit, sel)}?.textContent ?? null)"


def controls_enabled(unit):
    return f"[...{card(unit)}.querySelectorAll('.commands button')].map(e => !e.disabled)"


def trace_count():
    return "window.kavroPanel.trace.entries.length"


# Commands that may cut the unit off: the panel asks before sending them.
CONFIRMED = {"Kavro.SetBaud", "Kavro.SetMacAddr", "Kavro.MacInit"}


def run_command(b, unit, message, values=None):
    """Clicks a command's button (filling its inputs first, confirming where
    the panel asks) and waits for the trace entry of its completion; returns
    the card's result box."""
    before = b.js(trace_count())
    if values is None:
        b.click(f'.unit[data-unit="{unit}"] button[data-command="{message}"]')
    else:
        fill(b, unit, message, values)
        b.click(f'.unit[data-unit="{unit}"] form[data-command="{message}"] button')
    if message in CONFIRMED:
        b.wait("document.querySelector('#confirm-dialog').open", what="the confirmation")
        b.click("#confirm-ok")
    b.wait(f"{trace_count()} > {before}", what=f"{unit} {message} to complete")
    return result(b, unit)


def fill(b, unit, message, values):
    for field, value in values.items():
        b.fill(f'.unit[data-unit="{unit}"] form[data-command="{message}"] [name="{field}"]', value)


def result(b, unit):
    return b.js(
        f"(() => {{ const r = {card(unit, '.result')}; return {{"
        " outcome: r.dataset.outcome,"
        " name: r.querySelector('.result-name').textContent,"
        " meaning: r.querySelector('.result-meaning').textContent,"
        " data: r.querySelector('.result-data').textContent }; })()"
    )


def newest_trace(b):
    return b.js(
        "(() => { const e = document.querySelector('#trace-list li'); return {"
        " outcome: e.dataset.outcome, unit: e.querySelector('.entry-unit').textContent,"
        " result: e.querySelector('.entry-result').textContent,"
        " time: e.querySelector('time').textContent,"
        " lines: [...e.querySelectorAll('.line')].map(l => l.textContent),"
        " stamps: [...e.querySelectorAll('.line')].map(l => l.dataset.stamp) }; })()"
    )


def test_page_lists_every_unit_online_with_its_configuration(rig):
    b = rig.browser

    b.viewport(1280, 800)
    b.navigate(rig.service.base + "/")
    b.js("window.loadedOnce = true")
    for unit in (U1, U2):
        b.wait(f"{text(unit, '.badge')} === 'Online'", what=f"{unit} online")
    assert b.js(text(U1, ".meta-port")) == rig.sims[U1].link
    assert b.js(text(U1, ".meta-rate")) == "9600 baud"
    assert b.js(text(U1, ".meta-address")) == "0"
    # Real ports: no simulated badge, and no reason while online.
    for unit in (U1, U2):
        assert b.js(f"{card(unit, '.sim-badge')}.getClientRects().length") == 0
        assert b.js(f"{card(unit, '.device-reason')}.getClientRects().length") == 0
    # The probe after the port opened read the state: the card at the slot.
    b.wait(f"{card(U1, '.picture')}.dataset.position === 'slot'")
    assert b.js(text(U1, ".bin-count")) == "0"
    assert b.js(f"{card(U1, '.state-bytes')}.children.length") == 6
    # Without a decoding profile: the bytes, but no picture and no count.
    b.wait(f"{card(U2, '.state-bytes')}.children.length === 6")
    assert b.js(f"{card(U2, '.picture')}.getClientRects().length") == 0

    # One control per command the service lists, none of its own.
    caps = (rig.service.request(U1, "Common.Capabilities"))["payload"]
    offered = sorted(c["message"] for c in caps["kavro"]["commands"])
    shown = b.js(
        f"[...{card(U1)}.querySelectorAll('.commands [data-command]')].map(e => e.dataset.command).sort()"
    )
    assert shown == offered
    rates = b.js(
        f"[...{form(U1, 'Kavro.SetBaud', 'select')}.options].map(o => +o.value)"
    )
    assert rates == caps["kavro"]["rates"]


def test_state_shows_kv_ok_the_six_bytes_and_the_trace(rig):
    b = rig.browser

    r = run_command(b, U1, "Kavro.QueryState")
    assert r["outcome"] == "ok" and r["name"] == "KV_OK"
    assert r["meaning"] == "the unit answered positively"
    # Card at the front, disabled, times '0', 9600 baud, none captured.
    assert r["data"] == "31 30 30 30 33 30"
    hexes = b.js(f"[...{card(U1)}.querySelectorAll('.state-bytes .hex')].map(e => e.textContent)")
    assert hexes == ["31", "30", "30", "30", "33", "30"]
    t = newest_trace(b)
    assert t["unit"] == U1 and t["outcome"] == "ok" and t["result"] == "KV_OK"
    assert [l.split(":")[0] for l in t["lines"]] == ["TX", "RX", "TX", "RX"]
    assert t["lines"][0].startswith("TX: 02 30 30 30 33 41 50 30 03")
    assert len(t["time"]) == len("12:34:56.789")
    # Each line stamped as the tool stamps it; the frame sent at +0.0 ms.
    assert all(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} \+\d+\.\d ms", s) for s in t["stamps"]), t
    assert t["stamps"][0].endswith(" +0.0 ms")
    # A reset reads the unit's identification, shown as its model.
    assert "KAVRO" not in b.js(text(U1, ".meta-model"))
    assert run_command(b, U1, "Kavro.Reset")["name"] == "KV_OK"
    b.wait(f"{text(U1, '.meta-model')} === 'KAVRO-SIM  V1.00'", what="the model after the reset")


# Inputs read before anything is sent: (field value, what goes out or None):
# the typed bytes of every front end and a few more a person might try.
BYTE_INPUTS = TYPED + [
    ("A", 0x41), ("0", 0x30), ("255", None),
    ("256", None), ("-1", None), ("ab", None), ("1.5", None),
]


def test_parameters_are_checked_before_sending(rig):
    b = rig.browser
    message = "Kavro.SetAutoEjectTime"

    sent_before = b.js(trace_count())
    for value, byte in BYTE_INPUTS:
        fill(b, U1, message, {"param": value})
        if byte is None:
            b.click(f'.unit[data-unit="{U1}"] form[data-command="{message}"] button')
            err = b.js(text(U1, f'form[data-command="{message}"] .field-error'))
            assert err.startswith("Enter "), (value, err)
            invalid = b.js(f"{form(U1, message, 'input')}.getAttribute('aria-invalid')")
            assert invalid == "true", value
        else:
            hint = b.js(text(U1, f'form[data-command="{message}"] .field-hint'))
            assert hint.startswith(f"0x{byte:02X}"), (value, hint)
    # Addresses stop at 15.
    for value in ("16", "99", "x"):
        fill(b, U1, "Kavro.SetMacAddr", {"newAddress": value})
        b.click(f'.unit[data-unit="{U1}"] form[data-command="Kavro.SetMacAddr"] button')
        assert b.js(text(U1, 'form[data-command="Kavro.SetMacAddr"] .field-error')), value
    assert b.js(trace_count()) == sent_before, "a refused input reached the service"

    # A good value goes out as that byte: ST and 0x31 in the frame.
    r = run_command(b, U1, message, {"param": "'1'"})
    assert r["name"] == "KV_OK"
    assert (newest_trace(b))["lines"][0].startswith("TX: 02 30 30 30 33 53 54 31")


def test_typed_bytes_go_out_as_every_front_end_sends_them(rig):
    b = rig.browser
    message = "Kavro.EnableWork"
    # The panel offers the grammar the service publishes.
    caps = (rig.service.request(U1, "Common.Capabilities"))["payload"]
    words = caps["kavro"]["byteGrammar"]["text"]
    assert words in b.js(f"{form(U1, message, 'input')}.title")
    for value, byte in TYPED:
        before = b.js(trace_count())
        if byte is None:
            fill(b, U1, message, {"param": value})
            b.click(f'.unit[data-unit="{U1}"] form[data-command="{message}"] button')
            err = b.js(text(U1, f'form[data-command="{message}"] .field-error'))
            assert words in err, (value, err)
            assert b.js(trace_count()) == before, f"{value!r} reached the service"
        else:
            run_command(b, U1, message, {"param": value})
            lines = newest_trace(b)["lines"]
            assert lines[0].startswith(enable_tx(byte)), (value, lines)


def test_capture_moves_the_card_into_the_bin(rig):
    b = rig.browser

    r = run_command(b, U1, "Kavro.EnableWork", {"param": "'1'"})
    assert r["name"] == "KV_OK", r
    r = run_command(b, U1, "Kavro.CaptureCardOut")
    assert r["outcome"] == "ok" and r["name"] == "KV_OK"
    # The service's poll brings the new state: no card, one in the bin.
    b.wait(f"{text(U1, '.bin-count')} === '1'", what="the bin count to change")
    assert b.js(f"{card(U1, '.picture')}.dataset.position") == "none"
    assert b.js(f"{card(U1, '.bin-stack')}.children.length") == 1
    # A second capture with no card in the path: the unit's own code.
    r = run_command(b, U1, "Kavro.CaptureCardOut")
    assert r["outcome"] == "fail" and r["name"] == "UNIT_CODE"
    assert "0x45" in r["meaning"]


def test_a_faulty_reply_shows_the_failure_and_its_trace(rig):
    b = rig.browser

    r = run_command(b, U2, "Kavro.QueryState")
    assert r["outcome"] == "fail" and r["name"] == "KV_ERR_BCC", r
    assert "block check" in r["meaning"]
    t = newest_trace(b)
    assert t["unit"] == U2 and t["outcome"] == "fail" and t["result"] == "KV_ERR_BCC"
    assert t["lines"][0].startswith("TX:") and any(l.startswith("RX: 02") for l in t["lines"])
    b.wait(f"{text(U2, '.badge')} === 'Hardware error'")
    # The trace as a technician would send it: newest first in the
    # panel, oldest first in the text, every exchange with its lines.
    dump = b.js("window.kavroPanel.trace.text()")
    heads = [l for l in dump.splitlines() if not l.startswith("  ")]
    assert len(heads) == b.js(trace_count())
    assert heads == sorted(heads), "not oldest first"
    assert heads[-1].endswith(f"{U2} State: KV_ERR_BCC")
    assert dump.splitlines()[-len(t["lines"]):] == [
        f"  {s}  {l}" for s, l in zip(t["stamps"], t["lines"])]
    # Copied to the clipboard and downloaded as that text.
    b.click("#trace-copy")
    assert b.clipboard() == dump
    b.click("#trace-download")
    assert b.downloaded("kavro-trace-") == dump
    # The next exchange is clean again, and slow: while it runs the unit's
    # controls are off and the other unit's stay on.
    before = b.js(trace_count())
    b.click(f'.unit[data-unit="{U2}"] button[data-command="Kavro.QueryState"]')
    assert b.js(f"{card(U2, '.result')}.dataset.outcome") == "running"
    assert not any(b.js(controls_enabled(U2)))
    assert all(b.js(controls_enabled(U1)))
    b.wait(f"{trace_count()} > {before}", what="the slow state query")
    assert result(b, U2)["name"] == "KV_OK"
    assert all(b.js(controls_enabled(U2)))
    b.wait(f"{text(U2, '.badge')} === 'Online'")


def test_keyboard_alone_runs_a_command(rig):
    b = rig.browser

    before = b.js(trace_count())
    b.js(f"{form(U1, 'Kavro.SetCardTerminationPos', 'input')}.focus()")
    b.type_text("7")
    b.key("Enter")
    b.wait(f"{trace_count()} > {before}")
    assert (result(b, U1))["name"] == "KV_OK"
    # Tab from the input reaches its button, and Enter on it runs it again.
    b.key("Tab")
    assert b.js("document.activeElement.textContent") == b.js(
        text(U1, 'form[data-command="Kavro.SetCardTerminationPos"] button'))
    b.key("Enter")
    b.wait(f"{trace_count()} > {before + 1}")


def test_a_new_address_shows_on_the_card(rig):
    b = rig.browser

    r = run_command(b, U2, "Kavro.SetMacAddr", {"newAddress": "5"})
    assert r["name"] == "KV_OK", r
    b.wait(f"{text(U2, '.meta-address')} === '5'", what="the new address on the card")
    # The service now talks to the unit there: the frame is addressed "05".
    assert run_command(b, U2, "Kavro.QueryState")["name"] == "KV_OK"
    assert newest_trace(b)["lines"][0].startswith("TX: 02 30 35 30 33 41 50")
    assert run_command(b, U2, "Kavro.SetMacAddr", {"newAddress": "0"})["name"] == "KV_OK"
    b.wait(f"{text(U2, '.meta-address')} === '0'")


def test_unplugged_unit_goes_offline_and_comes_back(rig):
    b = rig.browser

    assert all(b.js(controls_enabled(U1)))
    rig.sims[U1].stop()
    b.wait(f"['No device', 'Offline'].includes({text(U1, '.badge')})", what="offline")
    # Why, beside the status: the port hung up (or the unit stopped answering first).
    b.wait(f"['hangUp', 'noReply'].includes({card(U1, '.device-reason')}.dataset.reason)",
           what="the reason on the card")
    assert b.js(f"{card(U1, '.device-reason')}.getClientRects().length") == 1
    assert not any(b.js(controls_enabled(U1)))
    assert all(b.js(controls_enabled(U2))), "the other unit is unaffected"
    rig.sims[U1].start("--card", "inside")
    b.wait(f"{text(U1, '.badge')} === 'Online'", what="online again")
    assert b.js(f"{card(U1, '.device-reason')}.getClientRects().length") == 0
    assert all(b.js(controls_enabled(U1)))
    # The new unit's state arrives with the probe after the reopen.
    b.wait(f"{card(U1, '.picture')}.dataset.position === 'transport'")


def test_service_restart_needs_no_reload(rig):
    b = rig.browser

    rig.service.stop()
    b.wait("document.querySelector('#service').dataset.state === 'down'")
    assert "reconnecting" in b.js("document.querySelector('#service-text').textContent")
    assert b.js(text(U1, ".badge")) == "No service"
    assert not any(b.js(controls_enabled(U1)))
    rig.service.start()
    b.wait(f"{text(U1, '.badge')} === 'Online'", timeout=30, what="back after the restart")
    assert b.js("window.loadedOnce === true"), "the page was reloaded"
    assert b.js("document.querySelector('#service').dataset.state") == "up"


def test_screenshots_and_small_screens(rig):
    b = rig.browser

    run_command(b, U1, "Kavro.QueryState")
    for width, height, mobile in ((1280, 800, False), (800, 600, False), (390, 844, True)):
        b.viewport(width, height, mobile)
        b.js("window.scrollTo(0, 0)")
        time.sleep(0.3)
        # Nothing wider than the screen: no sideways scrolling.
        assert b.js("document.documentElement.scrollWidth") <= width, (width, height)
        b.screenshot(os.path.join(SHOTS, f"panel-{width}x{height}.png"))
    b.viewport(1280, 800)


def test_the_page_asked_no_other_host(rig):
    rig.browser.collect()
    own = urllib.parse.urlsplit(rig.service.base).netloc
    asked = rig.browser.requests
    assert any(u.startswith("ws://") for u in asked)
    foreign = [u for u in asked if urllib.parse.urlsplit(u).scheme not in ("data", "blob", "about")
               and urllib.parse.urlsplit(u).netloc != own]
    assert foreign == []
    # The log holds the page's own loads too: it saw everything.
    paths = {urllib.parse.urlsplit(u).path for u in asked if u.startswith("http://")}
    assert {"/", "/panel.css", "/panel.js"} <= paths, paths
    assert rig.browser.exceptions == []
