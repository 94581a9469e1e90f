"""The unit panel in Debian's headless Chromium, served by a real kavrod over
two kavro-sim processes: CardReader1 polled, for the card cycle and the
unplug/replug; CardReader2 unpolled, whose second exchange (after the
service's probe) is garbled by a fault.

The tests run in file order and share one browser page, as a technician's
session would: the state each one leaves is the next one's start.
"""

import asyncio
import json
import os
import shutil
import tempfile
import urllib.parse

import pytest

from cdp import Browser
from rig import Kavrod, SimUnit, free_port

KAVROD = os.environ.get("KAVROD", "build/default/service/kavrod")
KAVRO_SIM = os.environ.get("KAVRO_SIM", "build/default/sim/kavro-sim")
SHOTS = os.environ.get("KAVRO_PANEL_SHOTS", "build/default/panel-screenshots")

U1, U2 = "CardReader1", "CardReader2"


@pytest.fixture(scope="module")
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


@pytest.fixture(scope="module")
def rig(loop):
    tmp = tempfile.mkdtemp(prefix="kavro-panel-")
    faults = os.path.join(tmp, "unit2.faults")
    with open(faults, "w") as f:
        f.write("none      # the service's probe after the port opens\nbad-bcc   # the test's state query\n")
    sims = {
        U1: SimUnit(KAVRO_SIM, os.path.join(tmp, "unit1"), "--card", "front").start(),
        U2: SimUnit(KAVRO_SIM, os.path.join(tmp, "unit2"), "--script", faults).start(),
    }
    config = {
        "listen": f"127.0.0.1:{free_port()}",
        "units": [
            {"name": U1, "port": sims[U1].link, "pollMs": 200, "profile": "kavro-sim"},
            {"name": U2, "port": sims[U2].link, "pollMs": 0, "profile": "kavro-sim"},
        ],
    }
    config_path = os.path.join(tmp, "kavrod.json")
    with open(config_path, "w") as f:
        json.dump(config, f)
    service = Kavrod(KAVROD, config_path, int(config["listen"].rsplit(":", 1)[1]),
                     os.path.join(tmp, "kavrod.log"))
    service.start()
    browser = Browser()
    loop.run_until_complete(browser.start())
    os.makedirs(SHOTS, exist_ok=True)

    class Rig:
        pass

    r = Rig()
    r.sims, r.service, r.browser, r.tmp = sims, service, browser, tmp
    r.run = loop.run_until_complete
    yield r
    r.run(browser.close())
    service.stop()
    for s in sims.values():
        s.stop()
    shutil.rmtree(tmp, ignore_errors=True)


def card(unit, sel=""):
    return f"document.querySelector('.unit[data-unit=\"{unit}\"] {sel}')"


def text(unit, sel):
    return f"({card(unit, sel)}?.textContent ?? null)"


def trace_count():
    return "window.kavroPanel.trace.entries.length"


async def run_command(b, unit, message, values=None):
    """Clicks a command's button (filling its inputs first) and waits for the
    trace entry of its completion; returns the card's result box."""
    before = await b.js(trace_count())
    if values is None:
        await b.click(f'.unit[data-unit="{unit}"] button[data-command="{message}"]')
    else:
        await fill(b, unit, message, values)
        await b.click(f'.unit[data-unit="{unit}"] form[data-command="{message}"] button')
    await b.wait(f"{trace_count()} > {before}", what=f"{unit} {message} to complete")
    return await result(b, unit)


async def fill(b, unit, message, values):
    for field, value in values.items():
        await b.js(
            f"(() => {{ const i = {card(unit, f'form[data-command=\"{message}\"] [name=\"{field}\"]')};"
            f" i.value = {json.dumps(value)}; i.dispatchEvent(new Event('input')); }})()"
        )


async def result(b, unit):
    return await b.js(
        f"(() => {{ const r = {card(unit, '.result')}; return {{"
        " outcome: r.dataset.outcome,"
        " name: r.querySelector('.result-name').textContent,"
        " meaning: r.querySelector('.result-meaning').textContent,"
        " data: r.querySelector('.result-data').textContent }}; })()"
    )


async def newest_trace(b):
    return await b.js(
        "(() => { const e = document.querySelector('#trace-list li'); return {"
        " outcome: e.dataset.outcome, unit: e.querySelector('.entry-unit').textContent,"
        " result: e.querySelector('.entry-result').textContent,"
        " time: e.querySelector('time').textContent,"
        " lines: [...e.querySelectorAll('.line')].map(l => l.textContent) }; })()"
    )


def test_page_lists_every_unit_online_with_its_configuration(rig):
    b = rig.browser

    async def go():
        await b.viewport(1280, 800)
        await b.navigate(rig.service.base + "/")
        await b.js("window.loadedOnce = true")
        for unit in (U1, U2):
            await b.wait(f"{text(unit, '.badge')} === 'Online'", what=f"{unit} online")
        assert await b.js(text(U1, ".meta-port")) == rig.sims[U1].link
        assert await b.js(text(U1, ".meta-rate")) == "9600 baud"
        assert await b.js(text(U1, ".meta-address")) == "0"
        # The probe after the port opened read the state: the card at the slot.
        await b.wait(f"{card(U1, '.picture')}.dataset.position === 'slot'")
        assert await b.js(text(U1, ".bin-count")) == "0"
        assert await b.js(f"{card(U1, '.state-bytes')}.children.length") == 6

        # One control per command the service lists, none of its own.
        caps = (await rig.service.request(U1, "Common.Capabilities"))["payload"]
        offered = sorted(c["message"] for c in caps["kavro"]["commands"])
        shown = await b.js(
            f"[...{card(U1)}.querySelectorAll('.commands [data-command]')].map(e => e.dataset.command).sort()"
        )
        assert shown == offered
        rates = await b.js(
            f"[...{card(U1, 'form[data-command=\"Kavro.SetBaud\"] select')}.options].map(o => +o.value)"
        )
        assert rates == caps["kavro"]["rates"]

    rig.run(go())


def test_state_shows_kv_ok_the_six_bytes_and_the_trace(rig):
    b = rig.browser

    async def go():
        r = await run_command(b, U1, "Kavro.QueryState")
        assert r["outcome"] == "ok" and r["name"] == "KV_OK"
        # Card at the front, disabled, times '0', 9600 baud, none captured.
        assert r["data"] == "31 30 30 30 33 30"
        hexes = await b.js(f"[...{card(U1)}.querySelectorAll('.state-bytes .hex')].map(e => e.textContent)")
        assert hexes == ["31", "30", "30", "30", "33", "30"]
        t = await newest_trace(b)
        assert t["unit"] == U1 and t["outcome"] == "ok" and t["result"] == "KV_OK"
        assert [l.split(":")[0] for l in t["lines"]] == ["TX", "RX", "TX", "RX"]
        assert t["lines"][0].startswith("TX: 02 30 30 30 33 41 50 30 03")
        assert len(t["time"]) == len("12:34:56.789")

    rig.run(go())


# Inputs read before anything is sent: (field value, what goes out or None).
BYTE_INPUTS = [
    ("49", 0x31), ("0x31", 0x31), ("'1'", 0x31), ("A", 0x41), ("0", 0), ("255", 255),
    ("256", None), ("-1", None), ("0x100", None), ("ab", None), ("", None), ("1.5", None),
]


def test_parameters_are_checked_before_sending(rig):
    b = rig.browser
    message = "Kavro.SetAutoEjectTime"

    async def go():
        sent_before = await b.js(trace_count())
        for value, byte in BYTE_INPUTS:
            await fill(b, U1, message, {"param": value})
            if byte is None:
                await b.click(f'.unit[data-unit="{U1}"] form[data-command="{message}"] button')
                err = await b.js(text(U1, f'form[data-command="{message}"] .field-error'))
                assert err.startswith("Enter "), (value, err)
                invalid = await b.js(f"{card(U1, f'form[data-command=\"{message}\"] input')}.getAttribute('aria-invalid')")
                assert invalid == "true", value
            else:
                hint = await b.js(text(U1, f'form[data-command="{message}"] .field-hint'))
                assert hint.startswith(f"0x{byte:02X}"), (value, hint)
        # Addresses stop at 15.
        for value in ("16", "99", "x"):
            await fill(b, U1, "Kavro.SetMacAddr", {"newAddress": value})
            await b.click(f'.unit[data-unit="{U1}"] form[data-command="Kavro.SetMacAddr"] button')
            assert await b.js(text(U1, 'form[data-command="Kavro.SetMacAddr"] .field-error')), value
        assert await b.js(trace_count()) == sent_before, "a refused input reached the service"

        # A good value goes out as that byte: ST and 0x31 in the frame.
        r = await run_command(b, U1, message, {"param": "'1'"})
        assert r["name"] == "KV_OK"
        assert (await newest_trace(b))["lines"][0].startswith("TX: 02 30 30 30 33 53 54 31")

    rig.run(go())


def test_capture_moves_the_card_into_the_bin(rig):
    b = rig.browser

    async def go():
        r = await run_command(b, U1, "Kavro.EnableWork", {"param": "'1'"})
        assert r["name"] == "KV_OK", r
        r = await run_command(b, U1, "Kavro.CaptureCardOut")
        assert r["outcome"] == "ok" and r["name"] == "KV_OK"
        # The service's poll brings the new state: no card, one in the bin.
        await b.wait(f"{text(U1, '.bin-count')} === '1'", what="the bin count to change")
        assert await b.js(f"{card(U1, '.picture')}.dataset.position") == "none"
        assert await b.js(f"{card(U1, '.bin-stack')}.children.length") == 1
        # A second capture with no card in the path: the unit's own code.
        r = await run_command(b, U1, "Kavro.CaptureCardOut")
        assert r["outcome"] == "fail" and r["name"] == "UNIT_CODE"
        assert "0x45" in r["meaning"]

    rig.run(go())


def test_a_faulty_reply_shows_the_failure_and_its_trace(rig):
    b = rig.browser

    async def go():
        r = await run_command(b, U2, "Kavro.QueryState")
        assert r["outcome"] == "fail" and r["name"] == "KV_ERR_BCC", r
        assert "block check" in r["meaning"]
        t = await newest_trace(b)
        assert t["unit"] == U2 and t["outcome"] == "fail" and t["result"] == "KV_ERR_BCC"
        assert t["lines"][0].startswith("TX:") and any(l.startswith("RX: 02") for l in t["lines"])
        await b.wait(f"{text(U2, '.badge')} === 'Hardware error'")
        # The trace as a technician would send it: newest first in the
        # panel, oldest first in the text, every exchange with its lines.
        dump = await b.js("window.kavroPanel.trace.text()")
        assert dump.index("Query state") < dump.rindex("KV_ERR_BCC")
        assert dump.count("TX: 02") >= 5
        # The next exchange is clean again.
        r = await run_command(b, U2, "Kavro.QueryState")
        assert r["name"] == "KV_OK"
        await b.wait(f"{text(U2, '.badge')} === 'Online'")

    rig.run(go())


def test_keyboard_alone_runs_a_command(rig):
    b = rig.browser

    async def go():
        before = await b.js(trace_count())
        await b.js(f"{card(U1, 'form[data-command=\"Kavro.SetCardTerminationPos\"] input')}.focus()")
        await b.type_text("7")
        await b.key("Enter", "Enter", 13)
        await b.wait(f"{trace_count()} > {before}")
        assert (await result(b, U1))["name"] == "KV_OK"
        # Tab from the input reaches its button, and Enter on it runs it again.
        await b.key("Tab", "Tab", 9)
        assert await b.js("document.activeElement.textContent") == await b.js(
            text(U1, 'form[data-command="Kavro.SetCardTerminationPos"] button'))
        await b.key("Enter", "Enter", 13)
        await b.wait(f"{trace_count()} > {before + 1}")

    rig.run(go())


def controls_enabled(unit):
    return f"[...{card(unit)}.querySelectorAll('.commands button')].map(e => !e.disabled)"


def test_unplugged_unit_goes_offline_and_comes_back(rig):
    b = rig.browser

    async def go():
        assert all(await b.js(controls_enabled(U1)))
        rig.sims[U1].stop()
        await b.wait(f"['No device', 'Offline'].includes({text(U1, '.badge')})", what="offline")
        assert not any(await b.js(controls_enabled(U1)))
        assert all(await b.js(controls_enabled(U2))), "the other unit is unaffected"
        rig.sims[U1].start("--card", "inside")
        await b.wait(f"{text(U1, '.badge')} === 'Online'", what="online again")
        assert all(await b.js(controls_enabled(U1)))
        # The new unit's state arrives with the probe after the reopen.
        await b.wait(f"{card(U1, '.picture')}.dataset.position === 'transport'")

    rig.run(go())


def test_service_restart_needs_no_reload(rig):
    b = rig.browser

    async def go():
        rig.service.stop()
        await b.wait("document.querySelector('#service').dataset.state === 'down'")
        assert "reconnecting" in await b.js("document.querySelector('#service-text').textContent")
        assert await b.js(text(U1, ".badge")) == "No service"
        assert not any(await b.js(controls_enabled(U1)))
        await asyncio.get_running_loop().run_in_executor(None, rig.service.start)
        await b.wait(f"{text(U1, '.badge')} === 'Online'", timeout=30, what="back after the restart")
        assert await b.js("window.loadedOnce === true"), "the page was reloaded"
        assert await b.js("document.querySelector('#service').dataset.state") == "up"

    rig.run(go())


def test_screenshots_and_small_screens(rig):
    b = rig.browser

    async def go():
        await run_command(b, U1, "Kavro.QueryState")
        for width, height, mobile in ((1280, 800, False), (800, 600, False), (390, 844, True)):
            await b.viewport(width, height, mobile)
            await asyncio.sleep(0.3)
            # Nothing wider than the screen: no sideways scrolling.
            assert await b.js("document.documentElement.scrollWidth") <= width, (width, height)
            await b.screenshot(os.path.join(SHOTS, f"panel-{width}x{height}.png"))
        await b.viewport(1280, 800)

    rig.run(go())


def test_the_page_asked_no_other_host(rig):
    own = urllib.parse.urlsplit(rig.service.base).netloc
    asked = rig.browser.requests
    assert any(u.startswith("ws://") for u in asked)
    foreign = [u for u in asked if urllib.parse.urlsplit(u).scheme not in ("data", "blob", "about")
               and urllib.parse.urlsplit(u).netloc != own]
    assert foreign == []
    assert not [c for c in rig.browser.console if c.startswith("exception")], rig.browser.console
