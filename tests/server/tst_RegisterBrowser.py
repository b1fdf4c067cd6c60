#!/usr/bin/env python3
"""The registration page in a real browser: Debian's chromium, headless, driven through its DevTools protocol over
a pipe.  The page is opened, clicked and typed into as a user would: an account is made and the page shows its
number; a nick another account has, a password typed differently the second time and one account too many from the
same address are refused, each with its reason on the page.

Usage: tst_RegisterBrowser.py ZAVSERVER.  Exits 77 (skipped) when no chromium is installed.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_pair():
    """A port whose next one is free too (the IM server listens on port + 1)."""
    for _ in range(50):
        port = free_port(socket.SOCK_DGRAM)
        if port >= 65535:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port pair")


class Browser:
    """A headless chromium spoken to through --remote-debugging-pipe (fd 3 in, fd 4 out, NUL-ended JSON)."""

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
             "--disable-extensions", "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=wire, close_fds=False, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def close(self):
        # The whole group: a renderer left behind would still be writing into the profile being removed.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=30)

    def send(self, method, params=None, session=True, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" not in self.buffer:
                if time.monotonic() > deadline:
                    raise TimeoutError(method)
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise RuntimeError("the browser ended")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})

    def open_tab(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.go(url)

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                value = self.evaluate(expression)
            except RuntimeError as error:
                # Asked while the page is being replaced: the old page is gone and the new one not there yet.
                if "navigated" not in str(error) and "context" not in str(error):
                    raise
                value = None
            if value:
                return value
            time.sleep(0.05)
        raise TimeoutError(expression)

    def go(self, url):
        self.evaluate("window.__left = true")
        self.send("Page.navigate", {"url": url})
        self.wait_for("!window.__left && document.readyState === 'complete' && !!document.body")

    def click(self, selector):
        point = self.wait_for(
            "(() => { const e = document.querySelector(%s); if (!e) return null;"
            " const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"
            % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent",
                      {"type": kind, "x": point[0], "y": point[1], "button": "left", "clickCount": 1})

    def type_into(self, selector, text):
        self.click(selector)
        self.send("Input.insertText", {"text": text})

    def submit_form(self, nick, password, password2):
        """Fills the form as a user does and sends it; the text of the page that came back."""
        self.type_into("input[name=nick]", nick)
        self.type_into("input[name=password]", password)
        self.type_into("input[name=password2]", password2)
        self.evaluate("window.__left = true")
        self.click("input[type=submit]")
        self.wait_for("!window.__left && document.readyState === 'complete' && location.pathname === '/register'")
        return self.evaluate("document.body.innerText")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    server_exe = sys.argv[1]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium is not installed: skipped")
        return SKIP
    failures = []

    def check(what, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + detail))
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as work:
        data = os.path.join(work, "data")
        subprocess.run([server_exe, "seed-demo", "--data", data, "--iterations", "1000"], check=True,
                       stdout=subprocess.DEVNULL)
        http_port = free_port()
        server = subprocess.Popen(
            [server_exe, "--data", data, "--address", "127.0.0.1", "--port", str(free_port_pair()),
             "--trans-port", str(free_port(socket.SOCK_DGRAM)), "--http-port", str(http_port)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        browser = None
        try:
            if b"token server" not in server.stdout.readline():
                print("zavserver did not start")
                return 1
            browser = Browser(chromium, os.path.join(work, "profile"))
            page = f"http://127.0.0.1:{http_port}/"
            browser.open_tab(page)
            check("the form is shown", browser.evaluate("document.title") == "用户注册")

            made = browser.submit_form("浏览器用户", "secret-9", "secret-9")
            number = browser.evaluate("(document.getElementById('number') || {}).textContent")
            check("an account is made and its number shown", bool(number) and number.isdigit(), made)
            check("the new account's nick is shown", "浏览器用户" in made, made)

            refusals = [
                ("a nick another account has", ("张三", "secret-9", "secret-9"), "这个昵称已经有人使用"),
                ("a password typed differently", ("新朋友", "secret-9", "secret-8"), "两次输入的密码不一致"),
                ("a password too short", ("新朋友", "abc", "abc"), "密码不能少于6位"),
            ]
            for what, form, reason in refusals:
                browser.go(page)
                shown = browser.submit_form(*form)
                error = browser.evaluate("(document.getElementById('error') || {}).textContent") or ""
                check(what + " is refused on the page", reason in error, shown)
                check(what + " makes no account", browser.evaluate("!document.getElementById('number')"), shown)

            # The address may make three accounts an hour: two more, then the refusal.
            for nick in ("第二个", "第三个"):
                browser.go(page)
                shown = browser.submit_form(nick, "secret-9", "secret-9")
                check(f"account {nick} is made", bool(browser.evaluate("!!document.getElementById('number')")), shown)
            browser.go(page)
            shown = browser.submit_form("第四个", "secret-9", "secret-9")
            error = browser.evaluate("(document.getElementById('error') || {}).textContent") or ""
            check("one account too many is refused on the page", "这个地址申请的号码太多" in error, shown)
        finally:
            if browser:
                browser.close()
            server.terminate()
            server.wait(timeout=30)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
