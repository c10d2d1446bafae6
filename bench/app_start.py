#!/usr/bin/env python3
"""Launch to the page loaded, as a person starts the app: the installed
release program (no test hooks) spawned alone, timed from the spawn to the
first time its window shows the page's drawing (read from the X server: a
few rows of the window's pixels hold more than two colours, where the empty
window holds its background alone), and on to the shell, what a person can
use ("shell-shown": the same test on the window's outer eighths, where the
shell's rail is and the centred starting screen draws nothing). A test-hook build also
prints its own start-up stages (TOLVAR_STARTUP_TIMING), shown beside it,
the start-up job's among them (the store's checks finished, the writer
opened with its own check, the app lock resolved, the report published:
the shell waits for the lock), and can be started through WebKitWebDriver to tell the app's own start from
the driver's.

Needs a display and a Secret Service, like the app itself:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- scripts/with-keyring.sh \\
        python3 bench/app_start.py [--install install | --build build] [--baseline DIR] [--runs 10] [--driver]

--install DIR takes DIR/bin/tolvar (what scripts/run.sh installs), --build
DIR takes DIR/app/tolvar; --baseline DIR (an install prefix or a build tree) is started
in turn with it, on fresh folders and on a store seeded alike for each
(each side's own tool seeds its own), so both meet the same minutes of a
shared machine. Every figure is
milliseconds from the moment the program (or the driver session) was asked
for; "dom-content-loaded" is the
page's own end of DOMContentLoaded. Prints the median and the range of
each stage, and the goals for the shell shown: median at most 400 ms on a
fresh data folder, at most 600 ms on the seeded store (--messages).
"""
import argparse
import ctypes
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

from goal import goal

STAGES = ["window-mapped", "page-shown", "shell-shown", "create-web-view", "load-asked", "setup-started", "setup-finished", "load-started", "first-asset-asked", "load-committed", "load-finished", "dom-content-loaded",
          "checks-finished", "writer-opened", "lock-resolved", "report-published"]


# A gigabyte store's checks keep the shell waiting over ten seconds.
SHELL_WAIT_MS = 30_000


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


class Screen:
    """The X server's view of one program's window, through libX11."""

    ZPIXMAP = 2
    XA_CARDINAL = 6

    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    class Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    def __init__(self):
        x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                         ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Screen.Attributes)]
        x.XGetImage.restype = ctypes.POINTER(Screen.Image)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(Screen.Image)]
        x.XFree.argtypes = [ctypes.c_void_p]
        # A window that goes away between the listing and the reading is no error.
        self.on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self.on_error)
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.root = x.XDefaultRootWindow(self.display)
        self.pid_atom = x.XInternAtom(self.display, b"_NET_WM_PID", 0)

    def pid_of(self, window):
        kind, fmt, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.display, window, self.pid_atom, 0, 1, 0, self.XA_CARDINAL, ctypes.byref(kind),
                                     ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0:
            return None
        pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if data.value and n.value else None
        if data.value:
            self.x.XFree(data)
        return pid

    def window_of(self, pid):
        """The mapped top-level window of the process, or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(n)):
            return None
        found = None
        for i in range(n.value):
            w = children[i]
            attributes = Screen.Attributes()
            if (self.pid_of(w) == pid and self.x.XGetWindowAttributes(self.display, w, ctypes.byref(attributes))
                    and attributes.map_state == 2 and attributes.width > 100):
                found = (w, attributes.width, attributes.height)
        if children:
            self.x.XFree(children)
        return found

    def drawn(self, window, width, height, left=0, span=None):
        """Whether a few sampled rows of the window (of the columns from LEFT,
        SPAN wide) hold more than two colours."""
        span = span or width
        colours = set()
        for row in range(1, 16):
            image = self.x.XGetImage(self.display, window, left, height * row // 16, span, 1, 0xFFFFFFFF, self.ZPIXMAP)
            if not image:
                return False
            line = ctypes.string_at(image.contents.data, image.contents.bytes_per_line)
            self.x.XDestroyImage(image)
            colours.update(line[i:i + 3] for i in range(0, len(line) - 3, 12))  # every third pixel
            if len(colours) > 2:
                return True
        return False

    def shell_drawn(self, window, width, height):
        """Whether the rail of the shell is drawn: on the left, or on the right
        in a right-to-left language."""
        side = width // 8
        return self.drawn(window, width, height, 0, side) or self.drawn(window, width, height, width - side, side)


def watch_window(pid, marks, done, stop):
    """Notes "window-mapped", "page-shown" and "shell-shown" (epoch ms) for the
    process's window."""
    screen = Screen()
    window = None
    while not stop.is_set():
        if window is None:
            window = screen.window_of(pid)
            if window is None:
                time.sleep(0.002)
                continue
            marks.setdefault("window-mapped", now_ms())
        if "page-shown" not in marks and screen.drawn(*window):
            marks["page-shown"] = now_ms()
        if "page-shown" in marks and screen.shell_drawn(*window):
            marks["shell-shown"] = now_ms()
            done.set()
            return
        # A start that stays on another screen (a lock, a failure) has no shell.
        if "page-shown" in marks and now_ms() - marks["page-shown"] > SHELL_WAIT_MS:
            done.set()
            return
        time.sleep(0.002)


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


def run_alone(program, extra, home=None):
    """One start on a fresh data folder (or on HOME as it stands)."""
    fresh = home is None
    home = home or tempfile.mkdtemp(prefix="tolvar-start-")
    try:
        marks, done, shown, stop_watch = {}, threading.Event(), threading.Event(), threading.Event()
        start = now_ms()
        proc = subprocess.Popen([program, *extra], env=env_for(home), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        reader = threading.Thread(target=read_marks, args=(proc.stderr, marks, done), daemon=True)
        reader.start()
        watcher = threading.Thread(target=watch_window, args=(proc.pid, marks, shown, stop_watch), daemon=True)
        if "--headless" not in extra:
            watcher.start()
        (done if "--headless" in extra else shown).wait(timeout=60)
        ok = "dom-content-loaded" in marks if "--headless" in extra else "page-shown" in marks
        done.wait(timeout=0.5 if "dom-content-loaded" not in marks else 0)  # a test-hook build's own mark
        stop_watch.set()
        stop(proc)
        if not ok:
            raise RuntimeError("the app's window never showed the page" if "--headless" not in extra else
                               "the app printed no dom-content-loaded mark (--headless needs a test-hook build)")
        return {k: v - start for k, v in marks.items()}
    finally:
        if fresh:
            shutil.rmtree(home, ignore_errors=True)


def seeded_home(program, tool, extra, messages, answer_kib):
    """A data folder the app made on its first start, then given one chat of
    MESSAGES messages by the tool, each answer ANSWER_KIB KiB of words."""
    home = tempfile.mkdtemp(prefix="tolvar-start-store-")
    run_alone(program, extra, home)
    data = os.path.join(home, "tolvar")
    seed = [tool, "chat", "seed", data, str(messages), "Long chat"]
    if answer_kib:
        answers = os.path.join(home, "answers.txt")
        words = ("the quick answer holds plenty of words about walking and tea " * (answer_kib * 16))[:answer_kib * 1024]
        with open(answers, "w") as f:
            f.write(words)
        seed += ["--answer-file", answers]
    started = time.monotonic()
    subprocess.run(seed, check=True, capture_output=True, env=env_for(home))
    size = sum(os.path.getsize(os.path.join(data, f)) for f in os.listdir(data) if f.startswith("tolvar.sqlite"))
    print(f"seeded {messages} messages in {time.monotonic() - started:.0f} s: store {size / 1e6:.0f} MB")
    return home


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


def program_of(install=None, build=None):
    if build:
        return os.path.abspath(os.path.join(build, "app", "tolvar"))
    return os.path.abspath(os.path.join(install or "install", "bin", "tolvar"))


def alternate(sides, extra, runs, homes=None):
    """RUNS starts of each side, taken in turn, so every side meets the same
    minutes of a shared machine; a side's figures in the order taken. HOMES
    gives each side's data folder by name (none: a fresh one each start)."""
    figures = {name: [] for name, _ in sides}
    for _ in range(runs):
        for name, program in sides:
            figures[name].append(run_alone(program, extra, homes[name] if homes else None))
    return figures


def tool_of(program):
    """The store tool beside PROGRAM: in a build tree's tools/, or in the
    install's bin/."""
    tree = os.path.dirname(os.path.dirname(program))
    built = os.path.join(tree, "tools", "tolvar-core")
    if os.path.basename(os.path.dirname(program)) == "app" and os.path.exists(built):
        return built
    return os.path.join(os.path.dirname(program), "tolvar-core")


def shown_medians(name, runs):
    """Prints the medians of the page and the shell shown; returns the shell's,
    or None when some start never showed it (which misses the goal)."""
    page = statistics.median(r["page-shown"] for r in runs)
    shells = [r["shell-shown"] for r in runs if "shell-shown" in r]
    shell = f"{statistics.median(shells):.0f} ms ({len(shells)} of {len(runs)} starts)" if shells else "never"
    print(f"  {name}: page shown {page:.0f} ms, shell shown {shell}")
    return statistics.median(shells) if len(shells) == len(runs) else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--install", help="an install prefix: DIR/bin/tolvar")
    where.add_argument("--build", help="a build tree: DIR/app/tolvar")
    parser.add_argument("--baseline", help="another install prefix or build tree, started in turn with the program "
                                           "on the same folders and stores: the figures to compare against")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--driver", action="store_true", help="also start the app through WebKitWebDriver")
    parser.add_argument("--headless", action="store_true", help="start with --headless")
    parser.add_argument("--messages", type=int, default=0,
                        help="also start on a store holding one chat of this many messages (at most 100000)")
    parser.add_argument("--answer-kib", type=int, default=0, help="each seeded answer this many KiB (a large store)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display: run under xvfb-run")
    program = program_of(args.install, args.build)
    sides = [("program", program)]
    if args.baseline:
        built = os.path.exists(os.path.join(args.baseline, "app", "tolvar"))
        sides.insert(0, ("baseline", program_of(build=args.baseline) if built else program_of(args.baseline)))
    for _, p in sides:
        if not os.access(p, os.X_OK):
            sys.exit(f"no program at {p}")
    extra = ["--headless"] if args.headless else []
    print(f"{' against '.join(reversed([p for _, p in sides]))}; load {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for _, p in sides:
        run_alone(p, extra)  # warms the page cache; not counted
    runs = alternate(sides, extra, args.runs)
    for name, figures in runs.items():
        report(f"{name} alone (ms from spawn)" if args.baseline else "app alone (ms from spawn)", figures)
    if not args.headless:
        print("on a fresh data folder, medians:")
        shells = {name: shown_medians(name, figures) for name, figures in runs.items()}
        goal("launch to the shell shown on a fresh data folder, median", shells["program"], "<=", 400, "ms")
    if args.messages:
        # Each side seeds its own store with its own tool, the same chat: a
        # side with a newer schema would upgrade a shared store past what the
        # other can open.
        homes = {}
        try:
            for name, p in sides:
                homes[name] = seeded_home(p, tool_of(p), extra, args.messages, args.answer_kib)
            for name, p in sides:
                run_alone(p, extra, homes[name])
            store_runs = alternate(sides, extra, args.runs, homes)
            for name, figures in store_runs.items():
                report(f"{name} alone on that store (ms from spawn)", figures)
            if not args.headless:
                print("on that store, medians:")
                shells = {name: shown_medians(name, figures) for name, figures in store_runs.items()}
                goal(f"launch to the shell shown with a chat of {args.messages} messages last opened, median",
                     shells["program"], "<=", 600, "ms")
        finally:
            for home in homes.values():
                shutil.rmtree(home, ignore_errors=True)
    if args.driver:
        report("through WebKitWebDriver (ms from POST /session)", [run_driver(program, extra) for _ in range(args.runs)])


if __name__ == "__main__":
    main()
