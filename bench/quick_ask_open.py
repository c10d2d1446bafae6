#!/usr/bin/env python3
"""Opening quick ask: from the shortcut press to the quick-ask page's first
frame, for the first press (the window and its page are made) and for later
presses (the hidden window is shown again), against the main window's own
create-to-DOMContentLoaded in the same runs.

Needs a test-hook build (TOLVAR_STARTUP_TIMING makes the app print its marks)
and a display with a free Alt+Space:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session \\
        scripts/with-keyring.sh python3 bench/quick_ask_open.py [--build build] [--runs 5] [--presses 6]

The press is timed where the app receives it; the first press's frame is the
new page's end of DOMContentLoaded (what the main window's figure measures),
a later press's frame the page's next animation frame after the show.
Prints the medians of one run and their ratios (goal: first <= 1.0x, later
<= 0.1x the main window's figure).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from app_start import stop
from goal import goal


class Marks:
    def __init__(self):
        self.lock = threading.Condition()
        self.startup = {}
        self.quick = []  # (stage, epoch ms) in order

    def read(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").strip()
            parts = line.split(" ")
            if len(parts) != 3:
                continue
            with self.lock:
                if parts[0] == "tolvar-startup:":
                    self.startup.setdefault(parts[1], float(parts[2]))
                elif parts[0] == "tolvar-quick-ask:":
                    self.quick.append((parts[1], float(parts[2])))
                self.lock.notify_all()

    def wait(self, test, timeout):
        with self.lock:
            return self.lock.wait_for(test, timeout=timeout)


def ipc_call(tool, folder, command, args, window="main"):
    out = subprocess.run([tool, "ipc-call", folder, command, json.dumps(args), "--window", window],
                         capture_output=True, text=True, timeout=30)
    return out.returncode == 0, out.stdout


def one_run(program, tool, presses):
    home = tempfile.mkdtemp(prefix="tolvar-quick-")
    ipc = tempfile.mkdtemp(prefix="tolvar-quick-ipc-")
    env = dict(os.environ, XDG_DATA_HOME=home, TOLVAR_STARTUP_TIMING="1", TOLVAR_TEST_IPC_DIR=ipc)
    marks = Marks()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    threading.Thread(target=marks.read, args=(proc.stderr,), daemon=True).start()
    try:
        if not marks.wait(lambda: "dom-content-loaded" in marks.startup, 30):
            raise RuntimeError("the app printed no dom-content-loaded mark (not a test-hook build?)")
        main_ms = marks.startup["dom-content-loaded"] - marks.startup["create-web-view"]
        patch = {"patch": {"termsAccepted": "1.1.0", "quickAsk": True, "quickAskAccel": "Alt+Space"}}
        deadline = time.time() + 60
        while True:
            ok, out = ipc_call(tool, ipc, "settings_set", patch)
            if ok and '"quickAskBlocked":false' in out.replace(" ", ""):
                break
            if time.time() > deadline:
                raise RuntimeError(f"quick ask could not be switched on: {out}")
            time.sleep(0.2)
        opened = []
        for n in range(presses):
            subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+space"], check=True)
            if not marks.wait(lambda: sum(1 for s, _ in marks.quick if s == "frame") > n, 30):
                raise RuntimeError("no quick-ask frame after a press")
            with marks.lock:
                pressed = [t for s, t in marks.quick if s == "pressed"][n]
                frame = [t for s, t in marks.quick if s == "frame"][n]
            opened.append(frame - pressed)
            ipc_call(tool, ipc, "quick_ask_close", {}, window="quick-ask")
            time.sleep(0.4)
        return main_ms, opened[0], opened[1:]
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(ipc, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--presses", type=int, default=6)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display: run under xvfb-run")
    if args.presses < 2:
        sys.exit("--presses must be at least 2 (a first and a later press)")
    program = os.path.abspath(os.path.join(args.build, "app", "tolvar"))
    tool = os.path.abspath(os.path.join(args.build, "tools", "tolvar-core"))
    mains, firsts, laters = [], [], []
    for _ in range(args.runs):
        main_ms, first, later = one_run(program, tool, args.presses)
        mains.append(main_ms)
        firsts.append(first)
        laters.extend(later)
    m, f, l = statistics.median(mains), statistics.median(firsts), statistics.median(laters)
    print(f"main window create -> DOMContentLoaded  median {m:7.1f} ms  (n={len(mains)})")
    print(f"quick ask, first press -> first frame   median {f:7.1f} ms  (n={len(firsts)})")
    print(f"quick ask, later press -> first frame   median {l:7.1f} ms  (n={len(laters)})")
    goal("quick ask's first press ÷ the main window's load, medians", f / m, "<=", 1.0)
    goal("quick ask's later press ÷ the main window's load, medians", l / m, "<=", 0.1)


if __name__ == "__main__":
    main()
