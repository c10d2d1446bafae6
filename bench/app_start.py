#!/usr/bin/env python3
"""Launch to first paint of the desktop app, the app alone and through
WebKitWebDriver, to tell the app's own start from the driver's.

Needs a test-hook build (the app prints its start-up stages when
TOLVAR_STARTUP_TIMING is set) and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session \\
        python3 bench/app_start.py [--build build] [--runs 10] [--driver]

Every figure is milliseconds from the moment the program (or the driver
session) was asked for; "dom-content-loaded" is the page's own end of
DOMContentLoaded, what the e2e test calls first paint. Prints the median and
the range of each stage.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

STAGES = ["create-web-view", "load-asked", "setup-started", "setup-finished", "load-started", "first-asset-asked", "load-committed", "load-finished", "dom-content-loaded"]


def now_ms():
    return time.time() * 1000.0


def read_marks(stream, marks, done):
    for raw in stream:
        line = raw.decode(errors="replace").strip()
        if line.startswith("tolvar-startup: "):
            _, stage, at = line.split(" ")
            marks.setdefault(stage, float(at))
            if stage == "dom-content-loaded":
                done.set()


def env_for(home):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = home
    env["TOLVAR_STARTUP_TIMING"] = "1"
    return env


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_alone(program, extra):
    home = tempfile.mkdtemp(prefix="tolvar-start-")
    try:
        marks, done = {}, threading.Event()
        start = now_ms()
        proc = subprocess.Popen([program, *extra], env=env_for(home), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        reader = threading.Thread(target=read_marks, args=(proc.stderr, marks, done), daemon=True)
        reader.start()
        ok = done.wait(timeout=30)
        stop(proc)
        if not ok:
            raise RuntimeError("the app printed no dom-content-loaded mark (not a test-hook build?)")
        return {k: v - start for k, v in marks.items()}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None


def run_driver(program, extra):
    home = tempfile.mkdtemp(prefix="tolvar-start-")
    port = free_port()
    marks, done = {}, threading.Event()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env_for(home),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    threading.Thread(target=read_marks, args=(driver.stderr, marks, done), daemon=True).start()
    try:
        for _ in range(100):
            try:
                http(port, "GET", "/status")
                break
            except OSError:
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation", *extra]}}}}
        start = now_ms()
        reply = http(port, "POST", "/session", caps)
        session_at = now_ms() - start
        if not done.wait(timeout=30):
            raise RuntimeError("the app printed no dom-content-loaded mark")
        try:
            http(port, "DELETE", f"/session/{reply['value']['sessionId']}")
        except RuntimeError:
            pass  # the driver may answer "no such window" once the app has gone
        figures = {k: v - start for k, v in marks.items()}
        figures["session-created"] = session_at
        return figures
    finally:
        os.killpg(driver.pid, signal.SIGTERM)
        try:
            driver.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(driver.pid, signal.SIGKILL)
            driver.wait()
        shutil.rmtree(home, ignore_errors=True)


def report(title, runs):
    print(title)
    stages = STAGES + sorted({k for r in runs for k in r} - set(STAGES))
    for stage in stages:
        values = [r[stage] for r in runs if stage in r]
        if values:
            print(f"  {stage:20} median {statistics.median(values):7.0f}  min {min(values):7.0f}  max {max(values):7.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--driver", action="store_true", help="also start the app through WebKitWebDriver")
    parser.add_argument("--headless", action="store_true", help="start with --headless")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display: run under xvfb-run")
    program = os.path.abspath(os.path.join(args.build, "app", "tolvar"))
    extra = ["--headless"] if args.headless else []
    run_alone(program, extra)  # warms the page cache; not counted
    report("app alone (ms from spawn)", [run_alone(program, extra) for _ in range(args.runs)])
    if args.driver:
        report("through WebKitWebDriver (ms from POST /session)", [run_driver(program, extra) for _ in range(args.runs)])


if __name__ == "__main__":
    main()
