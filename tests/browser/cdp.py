"""A small DevTools protocol client for Debian's headless Chromium.

Starts the browser with an empty profile, opens one page and offers what the
panel tests need: navigate, evaluate JavaScript, wait for a condition in the
page, set the viewport, take screenshots, and the list of every URL the page
requested (HTTP and WebSocket).
"""

import asyncio
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

import websockets

CHROMIUM = os.environ.get("KAVRO_CHROMIUM", "/usr/bin/chromium")


class PageError(Exception):
    pass


class Browser:
    def __init__(self):
        self.proc = None
        self.profile = None
        self.ws = None
        self.session = None
        self.next_id = 0
        self.waiting = {}
        self.requests = []  # every URL the page asked for
        self.console = []  # console messages and uncaught exceptions
        self.reader = None

    async def start(self):
        self.profile = tempfile.mkdtemp(prefix="kavro-chromium-")
        args = [
            CHROMIUM,
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-dev-shm-usage",
            "--hide-scrollbars",
            "--remote-debugging-port=0",
            f"--user-data-dir={self.profile}",
        ]
        # The sandbox cannot start as root; everyone else keeps it.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        self.proc = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("chromium exited: " + self.proc.stderr.read().decode(errors="replace")[-2000:])
            if os.path.exists(port_file):
                lines = open(port_file).read().split()
                if len(lines) == 2:
                    break
            if time.monotonic() > deadline:
                raise RuntimeError("chromium did not open its DevTools port")
            await asyncio.sleep(0.05)
        self.ws = await websockets.connect(
            f"ws://127.0.0.1:{lines[0]}{lines[1]}", max_size=64 * 1024 * 1024, ping_interval=None
        )
        self.reader = asyncio.create_task(self._read())
        target = await self.call("Target.createTarget", {"url": "about:blank"})
        attached = await self.call(
            "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True}
        )
        self.session = attached["sessionId"]
        for domain in ("Page", "Runtime", "Network"):
            await self.call(f"{domain}.enable")

    async def close(self):
        if self.reader:
            self.reader.cancel()
        if self.ws:
            await self.ws.close()
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)

    async def _read(self):
        async for text in self.ws:
            msg = json.loads(text)
            if "id" in msg:
                fut = self.waiting.pop(msg["id"], None)
                if fut and not fut.done():
                    fut.set_result(msg)
                continue
            method, params = msg.get("method"), msg.get("params", {})
            if method == "Network.requestWillBeSent":
                self.requests.append(params["request"]["url"])
            elif method == "Network.webSocketCreated":
                self.requests.append(params["url"])
            elif method == "Runtime.consoleAPICalled":
                text = " ".join(str(a.get("value", a.get("description", ""))) for a in params["args"])
                self.console.append(f"{params['type']}: {text}")
            elif method == "Runtime.exceptionThrown":
                d = params["exceptionDetails"]
                self.console.append("exception: " + d.get("exception", {}).get("description", d.get("text", "")))

    async def call(self, method, params=None, timeout=30):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session and not method.startswith("Target."):
            msg["sessionId"] = self.session
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = fut
        await self.ws.send(json.dumps(msg))
        reply = await asyncio.wait_for(fut, timeout)
        if "error" in reply:
            raise PageError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    async def navigate(self, url):
        await self.call("Page.navigate", {"url": url})
        await self.wait("document.readyState === 'complete'")

    async def js(self, expression):
        """Value of a JavaScript expression in the page (awaits promises)."""
        r = await self.call(
            "Runtime.evaluate",
            {"expression": expression, "returnByValue": True, "awaitPromise": True},
        )
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise PageError(d.get("exception", {}).get("description", d.get("text")))
        return r["result"].get("value")

    async def wait(self, expression, timeout=20, what=None):
        """Waits until the expression is truthy in the page; returns its value."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                last = await self.js(expression)
            except PageError as e:
                last = e
            if last and not isinstance(last, PageError):
                return last
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what or expression} (last: {last!r})")
            await asyncio.sleep(0.1)

    async def viewport(self, width, height, mobile=False):
        await self.call(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile},
        )

    async def screenshot(self, path):
        r = await self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))

    async def key(self, key, code=None, key_code=0):
        """Presses one key in the focused element (Tab, Enter, a letter)."""
        base = {"key": key, "code": code or key, "windowsVirtualKeyCode": key_code}
        if len(key) == 1:
            base["text"] = key
        await self.call("Input.dispatchKeyEvent", {"type": "keyDown", **base})
        await self.call("Input.dispatchKeyEvent", {"type": "keyUp", **base})

    async def click(self, selector):
        """Clicks the middle of the element with the mouse, as a person would;
        fails when it is missing, hidden or disabled."""
        sel = json.dumps(selector)
        box = await self.js(
            f"(() => {{ const e = document.querySelector({sel}); if (!e) return null;"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return {x: r.x + r.width / 2, y: r.y + r.height / 2, w: r.width, disabled: !!e.disabled}; })()"
        )
        if not box or box["w"] == 0:
            raise AssertionError(f"nothing to click at {selector}")
        if box["disabled"]:
            raise AssertionError(f"{selector} is disabled")
        hit = await self.js(
            f"document.elementFromPoint({box['x']}, {box['y']})?.closest({sel}) === document.querySelector({sel})"
        )
        if not hit:
            raise AssertionError(f"{selector} is covered by another element")
        for kind in ("mousePressed", "mouseReleased"):
            await self.call(
                "Input.dispatchMouseEvent",
                {"type": kind, "x": box["x"], "y": box["y"], "button": "left", "clickCount": 1},
            )

    async def type_text(self, text):
        await self.call("Input.insertText", {"text": text})
