"""The panel before a kavrod that requires a token: the page asks for it
once, keeps it for the browser session only and never in the address."""

import json
import os
import shutil
import tempfile

import pytest

from browser import Browser
from rig import KAVROD, Kavrod, free_port

TOKEN = "s3cret-panel-token"


@pytest.fixture(scope="module")
def served():
    tmp = tempfile.mkdtemp(prefix="kavro-panel-token-")
    token_file = os.path.join(tmp, "token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    port = free_port()
    config_path = os.path.join(tmp, "kavrod.json")
    with open(config_path, "w") as f:
        json.dump({"listen": f"127.0.0.1:{port}", "tokenFile": token_file,
                   "units": [{"name": "CardReader1", "port": "@sim"}]}, f)
    service = Kavrod(KAVROD, config_path, port, os.path.join(tmp, "kavrod.log"), token=TOKEN)
    service.start()
    browser = Browser().start()
    yield service, browser
    browser.close()
    service.stop()
    shutil.rmtree(tmp, ignore_errors=True)


ONLINE = "document.querySelector('.unit[data-unit=\"CardReader1\"] .badge')?.textContent === 'Online'"
DIALOG = "document.querySelector('#token-dialog').open"


def answer(b, token):
    b.wait(DIALOG, what="the token dialog")
    b.fill("#token-input", token)
    b.key("Enter")


def test_asks_once_and_keeps_the_token_for_the_session(served):
    service, b = served
    b.navigate(service.base + "/")
    # A wrong token is refused and asked for again, saying so.
    answer(b, "wrong")
    b.wait(f"{DIALOG} && document.querySelector('#token-dialog p').textContent.includes('refused')",
           what="the dialog to say the token was refused")
    b.fill("#token-input", TOKEN)
    b.key("Enter")
    b.wait(ONLINE, what="the unit online with the token")
    assert not b.js(DIALOG)
    # A reload in the same tab asks nothing; nothing outlives the session.
    b.navigate(service.base + "/")
    b.wait(ONLINE, what="online after a reload")
    assert not b.js(DIALOG)
    assert b.js("localStorage.length") == 0 and b.js("document.cookie") == ""
    # A new tab is a new session: asked again.
    b.driver.switch_to.new_window("tab")
    b.navigate(service.base + "/")
    b.wait(DIALOG, what="the token dialog in a new tab")


def test_token_in_the_address_is_taken_and_removed(served):
    service, b = served
    b.driver.switch_to.new_window("tab")
    b.navigate(f"{service.base}/?token={TOKEN}")
    b.wait(ONLINE, what="online with the address's token")
    assert b.js("location.search") == ""
    assert TOKEN not in b.driver.current_url
