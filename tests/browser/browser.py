"""Debian's headless Chromium driven by Selenium through Debian's
chromedriver, with what the panel tests need: load a page, evaluate
JavaScript, wait for a condition in the page, click and type as a person
would, set the viewport, take screenshots, and list every URL the page asked
for (HTTP and WebSocket) and every uncaught exception.
"""

import json
import os
import shutil
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import JavascriptException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("KAVRO_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("KAVRO_CHROMEDRIVER", "/usr/bin/chromedriver")

KEYS = {"Enter": Keys.ENTER, "Tab": Keys.TAB, "Escape": Keys.ESCAPE}


class Browser:
    def __init__(self):
        self.driver = None
        self.profile = None
        self.requests = []  # every URL the page asked for
        self.exceptions = []  # uncaught JavaScript errors

    def start(self):
        self.profile = tempfile.mkdtemp(prefix="kavro-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in (
            "--headless=new",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--no-first-run",
            "--no-default-browser-check",
            "--hide-scrollbars",
            f"--user-data-dir={self.profile}",
        ):
            options.add_argument(arg)
        # The sandbox cannot start as root; everyone else keeps it.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        # The DevTools network events and the console, for requests() and
        # exceptions.
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self.downloads = os.path.join(self.profile, "downloads")
        options.add_experimental_option(
            "prefs", {"download.default_directory": self.downloads, "download.prompt_for_download": False}
        )
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_script_timeout(30)
        return self

    def close(self):
        if self.driver:
            self.driver.quit()
            self.driver = None
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)

    def collect(self):
        """Moves the browser's logged network events and errors into
        requests and exceptions."""
        for entry in self.driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            params = msg.get("params", {})
            if msg["method"] == "Network.requestWillBeSent":
                self.requests.append(params["request"]["url"])
            elif msg["method"] == "Network.webSocketCreated":
                self.requests.append(params["url"])
        for entry in self.driver.get_log("browser"):
            if entry.get("source") == "javascript":
                self.exceptions.append(entry["message"])

    def navigate(self, url):
        # What the browser's own new tab page loaded is not the page's.
        self.driver.get_log("performance")
        self.driver.get(url)

    def js(self, expression):
        """Value of a JavaScript expression in the page."""
        return self.driver.execute_script(f"return ({expression});")

    def wait(self, expression, timeout=20, what=None):
        """Waits until the expression is truthy in the page; returns its value."""
        last = []

        def holds(_):
            try:
                value = self.js(expression)
            except JavascriptException as e:
                value = e.msg
                last[:] = [value]
                return False
            last[:] = [value]
            return value

        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(holds)
        except TimeoutException:
            raise AssertionError(
                f"timed out waiting for {what or expression} (last: {last[0] if last else None!r})"
            ) from None

    def clipboard(self):
        """The clipboard's text, as the page would paste it."""
        origin = self.js("location.origin")
        self.driver.execute_cdp_cmd(
            "Browser.grantPermissions", {"permissions": ["clipboardReadWrite"], "origin": origin}
        )
        return self.driver.execute_async_script(
            "navigator.clipboard.readText().then(arguments[0], e => arguments[0]('failed: ' + e))"
        )

    def downloaded(self, prefix, timeout=10):
        """The text of the one finished download whose name starts so."""
        deadline = time.monotonic() + timeout
        while True:
            names = os.listdir(self.downloads) if os.path.isdir(self.downloads) else []
            done = [n for n in names if n.startswith(prefix) and not n.endswith(".crdownload")]
            if done:
                assert len(done) == 1, done
                with open(os.path.join(self.downloads, done[0])) as f:
                    return f.read()
            if time.monotonic() > deadline:
                raise AssertionError(f"no download {prefix}* in {names}")
            time.sleep(0.1)

    def viewport(self, width, height, mobile=False):
        self.driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile},
        )

    def screenshot(self, path):
        self.driver.save_screenshot(path)

    def element(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def click(self, selector):
        """Clicks the element with the mouse; fails when it is missing,
        disabled or covered by another element."""
        e = self.element(selector)
        if not e.is_enabled():
            raise AssertionError(f"{selector} is disabled")
        e.click()

    def fill(self, selector, value):
        """Types a value into an input, or picks it in a select, as a person
        would: the page sees the same key and input events."""
        e = self.element(selector)
        if e.tag_name == "select":
            Select(e).select_by_value(str(value))
            return
        e.send_keys(Keys.CONTROL, "a")
        e.send_keys(Keys.DELETE)
        if value:
            e.send_keys(value)

    def key(self, name):
        """Presses a key in the focused element (Enter, Tab)."""
        self.driver.switch_to.active_element.send_keys(KEYS.get(name, name))

    def type_text(self, text):
        self.driver.switch_to.active_element.send_keys(text)
