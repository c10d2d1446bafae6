#!/usr/bin/env python3
"""First paint and time to interactive of the app's page, against a blank
page of the same origin in the same web view, over reloads of one started
app.

Needs a test-hook build (the page records when the shell first shows a
screen) and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/app_root_paint.py [--build build] [--runs 15]

First paint is the end of DOMContentLoaded, the figure the e2e tests use;
time to interactive is when the shell and the route's screen are in the
page. The blank page is a small text file of the asset origin
("theme-init.js"), served by the same scheme handler into the same view, so
the ratio is what the app's document costs over the view's own floor. The
runs alternate, so both see the same machine. Prints medians and ratios
(aims: first paint at most 2.5 times the blank page's, interactive at most
4 times).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ORIGIN = "tolvar://localhost/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None


class Session:
    def __init__(self, program, home):
        self.port = free_port()
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = home
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        for _ in range(200):
            try:
                http(self.port, "GET", "/status")
                break
            except OSError:
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation"]}}}}
        self.id = http(self.port, "POST", "/session", caps)["value"]["sessionId"]

    def run(self, script):
        return http(self.port, "POST", f"/session/{self.id}/execute/sync", {"script": script, "args": []})["value"]

    def wait(self, script, limit=30.0):
        end = time.time() + limit
        while time.time() < end:
            try:
                value = self.run(script)
                if value:
                    return value
            except RuntimeError:
                pass  # the page is between documents
            time.sleep(0.02)
        raise RuntimeError(f"timed out waiting for: {script}")

    def go(self, url):
        http(self.port, "POST", f"/session/{self.id}/url", {"url": url})

    def close(self):
        try:
            http(self.port, "DELETE", f"/session/{self.id}")
        except (RuntimeError, OSError):
            pass
        os.killpg(self.driver.pid, signal.SIGTERM)
        try:
            self.driver.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.driver.pid, signal.SIGKILL)
            self.driver.wait()


DCL = "const n = performance.getEntriesByType('navigation')[0]; return n && n.domContentLoadedEventEnd > 0 ? n.domContentLoadedEventEnd : null;"
TTI = "const t = window.__tolvarTest; return t && t.interactiveAt ? t.interactiveAt : null;"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "app", "tolvar"))
    home = tempfile.mkdtemp(prefix="tolvar-paint-")
    session = Session(program, home)
    try:
        session.wait("return !!document.querySelector('[data-testid=shell]')", 60)
        if session.run("return !!window.__tolvarTest") is not True:
            raise SystemExit("this app has no test hooks: build it with -DTOLVAR_TEST_HOOKS=ON")
        app_dcl, app_tti, blank_dcl = [], [], []
        for _ in range(args.runs):
            session.go(ORIGIN + "theme-init.js")
            blank_dcl.append(session.wait(DCL))
            session.go(ORIGIN + "index.html#/chat")
            app_dcl.append(session.wait(DCL))
            app_tti.append(session.wait(TTI))
    finally:
        session.close()
        shutil.rmtree(home, ignore_errors=True)
    med = statistics.median
    b, p, i = med(blank_dcl), med(app_dcl), med(app_tti)
    print(f"runs: {args.runs}")
    print(f"blank same-origin page, DOMContentLoaded end: median {b:.1f} ms (range {min(blank_dcl):.1f}-{max(blank_dcl):.1f})")
    print(f"app page, first paint (DOMContentLoaded end): median {p:.1f} ms (range {min(app_dcl):.1f}-{max(app_dcl):.1f})")
    print(f"app page, interactive (shell and route shown): median {i:.1f} ms (range {min(app_tti):.1f}-{max(app_tti):.1f})")
    print(f"first paint / blank: {p / b:.2f}x (aim <= 2.5x)")
    print(f"interactive / blank: {i / b:.2f}x (aim <= 4x)")


if __name__ == "__main__":
    main()
