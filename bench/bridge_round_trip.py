#!/usr/bin/env python3
"""A command round trip through the real WebKit bridge, next to the same
round trip into the same app over its headless socket, in one run.

Starts the real app under WebKitWebDriver and, inside its own page, awaits N
calls of a synchronous command (build_info), of an asynchronous one
(startup_state) and of a message with no command (refused by the bridge on
the GTK thread before the host sees it: WebKit's own round trip plus the
bridge's reading and answering), one after another, the way the page's ipc
client does it: postMessage({cmd, args}) on
window.webkit.messageHandlers.tolvar, then JSON.parse of the reply text.
Timed with performance.now() in the page; warm-up calls are not counted.
Each session measures the page as it comes up (the starting screen's
spinner turning) and again with its animations paused, then the same two
commands into the same running app over its headless socket (a test-hook
build opens it; timed from Python, so the client's own cost is in it).
bench_ipc, if built, adds the socket figure of a bare host in-process.
Under Xvfb the composited spinner is drawn by software GL and keeps both
processes' main threads busy; --no-compositing turns compositing off.

Not part of ctest. Run by hand from the worktree, best against an optimised
tree (the default tree is a Debug build, which inflates every figure):

    scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release
    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/bridge_round_trip.py --build build-release \\
        [--calls 2000] [--warmup 200] [--block 20] [--sessions 3] [--no-compositing] [--no-headless]

Prints, per command kind, the median, p90 and mean of one call in
milliseconds. WebKit rounds performance.now() to whole milliseconds here,
so single calls read as 0 or 1; the calls are therefore also timed in
blocks of --block calls, and with a coarse clock the median and p90 are
those of the block figures (block time / block size). The mean is always
the whole timed loop over its number of calls.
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
import time
import urllib.error
import urllib.request

# "refused" is a message with no command: the bridge answers it on the GTK
# thread without the host, so it is WebKit's own round trip plus ours.
COMMANDS = [("sync", "build_info"), ("async", "startup_state"), ("refused", "")]

# The page-side loop. Arguments: command, warm-up count, call count, block
# size, then the driver's callback. The call is the client's own invoke():
# post the message, parse the reply text, an "err" member is a failure.
LOOP = r"""
const [command, warmup, calls, block, done] = arguments;
const handler = window.webkit.messageHandlers.tolvar;
const invoke = async (cmd) => {
  const reply = JSON.parse(await handler.postMessage({ cmd, args: {} }));
  if (Object.prototype.hasOwnProperty.call(reply, "err")) {
    if (cmd === "") return null;
    throw reply.err;
  }
  return reply.ok;
};
(async () => {
  for (let i = 0; i < warmup; i++) await invoke(command);
  const single = new Array(calls);
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await invoke(command);
    single[i] = performance.now() - t0;
  }
  const blocks = [];
  const start = performance.now();
  for (let b = 0; b < calls / block; b++) {
    const t0 = performance.now();
    for (let i = 0; i < block; i++) await invoke(command);
    blocks.push((performance.now() - t0) / block);
  }
  const total = performance.now() - start;
  done({ single, blocks, mean: total / (blocks.length * block) });
})().catch((e) => done({ error: typeof e === "string" ? e : JSON.stringify(e) }));
"""

# The smallest step performance.now() shows in this page.
TICK = r"""
let smallest = Infinity, last = performance.now();
for (let i = 0; i < 200000 && smallest > 0.0005; i++) {
  const t = performance.now();
  if (t > last) { smallest = Math.min(smallest, t - last); last = t; }
}
return smallest;
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None, timeout=600):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None


def app_draws_without_compositing():
    """Whether the app a person starts here draws without WebKit's
    compositing: it turns it off where there is no GPU render node. A driver
    session keeps it on (for its screenshots) unless it is told otherwise."""
    try:
        return not any(name.startswith("renderD") for name in os.listdir("/dev/dri"))
    except OSError:
        return True


class Session:
    """WebKitWebDriver with one session whose browser is the app, drawing as
    the app a person starts here would (no_compositing=None) or as told."""

    def __init__(self, program, no_compositing=None):
        if no_compositing is None:
            no_compositing = app_draws_without_compositing()
        print(f"the app draws {'without' if no_compositing else 'with'} compositing", file=sys.stderr)
        self.home = tempfile.mkdtemp(prefix="tolvar-bridge-")
        self.port = free_port()
        # The app's headless socket too (a test-hook build opens it), for the
        # same calls into the same running app from outside.
        self.ipc = os.path.join(self.home, "ipc")
        env = dict(os.environ, XDG_DATA_HOME=self.home, TOLVAR_TEST_IPC_DIR=self.ipc)
        if no_compositing:
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        self.id = None
        for _ in range(100):
            try:
                http(self.port, "GET", "/status", timeout=2)
                break
            except OSError:
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation"]}}}}
        self.id = http(self.port, "POST", "/session", caps)["value"]["sessionId"]
        http(self.port, "POST", f"/session/{self.id}/timeouts", {"script": 600000})

    def execute(self, script, args=(), asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return http(self.port, "POST", f"/session/{self.id}/execute/{kind}",
                    {"script": script, "args": list(args)})["value"]

    def wait_for(self, script, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                if self.execute(script) is True:
                    return True
            except RuntimeError:
                pass
            time.sleep(0.05)
        return False

    def close(self):
        try:
            if self.id:
                http(self.port, "DELETE", f"/session/{self.id}", timeout=10)
        except (RuntimeError, OSError):
            pass  # the driver may answer "no such window" once the app has gone
        try:
            os.killpg(self.driver.pid, signal.SIGTERM)
            self.driver.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.driver.pid, signal.SIGKILL)
            self.driver.wait()
        except ProcessLookupError:
            pass
        shutil.rmtree(self.home, ignore_errors=True)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def bridge_figures(program, args):
    """Both kinds with the page as it comes up (the starting screen's spinner
    turning), then again with its animations paused."""
    session = Session(program, args.no_compositing)
    try:
        if not session.wait_for("return !!(window.webkit && window.webkit.messageHandlers"
                                " && window.webkit.messageHandlers.tolvar) && document.readyState === 'complete';", 30):
            raise RuntimeError("the app's page did not come up")
        # Start-up settles first, so startup_state answers its steady state.
        session.wait_for("const e = document.querySelector('[data-testid=startup-state]');"
                         " return !!e && e.textContent !== '' && e.textContent !== 'starting';", 30)
        tick = session.execute(TICK)
        figures = {}
        for still in (False, True):
            if still:
                session.execute("document.getAnimations().forEach((a) => a.pause()); return true;")
            animations = session.execute("return document.getAnimations().filter((a) => a.playState === 'running').length;")
            condition = f"{animations} animation(s) running" if animations else "page still"
            for kind, command in COMMANDS:
                out = session.execute(LOOP, [command, args.warmup, args.calls, args.block], asynchronous=True)
                if "error" in out:
                    raise RuntimeError(f"{command or '(none)'}: {out['error']}")
                figures.setdefault(condition, {})[kind] = out
        return tick, figures, socket_figures(session.ipc, args)
    finally:
        session.close()


def socket_figures(folder, args):
    """The same calls over the running app's headless socket, timed here
    (so a Python client's own cost is in them); None without the socket."""
    path = os.path.join(folder, "ipc.sock")
    if not os.path.exists(path):
        return None
    with open(os.path.join(folder, "token")) as f:
        token = f.read()
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    reader = conn.makefile("rb")
    conn.sendall((json.dumps({"token": token, "window": "main"}) + "\n").encode())
    if not json.loads(reader.readline()).get("ready"):
        raise RuntimeError("the headless socket refused the token")
    next_id = iter(range(1, 1 << 62))

    def call(command):
        n = next(next_id)
        conn.sendall((json.dumps({"id": n, "cmd": command, "args": {}}) + "\n").encode())
        while True:
            reply = json.loads(reader.readline())
            if reply.get("id") == n:
                if "err" in reply:
                    raise RuntimeError(f"{command}: {reply['err']}")
                return reply["ok"]

    figures = {}
    try:
        for kind, command in COMMANDS:
            if not command:
                continue
            for _ in range(args.warmup):
                call(command)
            single = []
            for _ in range(args.calls):
                t0 = time.perf_counter()
                call(command)
                single.append((time.perf_counter() - t0) * 1000.0)
            figures[kind] = single
    finally:
        reader.close()
        conn.close()
    return figures


def headless_figures(build):
    program = os.path.join(build, "bench", "bench_ipc")
    if not os.access(program, os.X_OK):
        return None
    out = subprocess.run([program, "--benchmark_filter=SyncRoundTrip|AsyncRoundTrip", "--benchmark_format=json",
                          "--benchmark_min_time=1"], capture_output=True, text=True, check=True).stdout
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    found = {}
    for b in json.loads(out)["benchmarks"]:
        kind = "sync" if "Sync" in b["name"] else "async"
        found[kind] = b["real_time"] * scale[b["time_unit"]]
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--calls", type=int, default=2000, help="timed calls per kind and session")
    parser.add_argument("--warmup", type=int, default=200, help="untimed calls before them")
    parser.add_argument("--block", type=int, default=20, help="calls per timed block")
    parser.add_argument("--sessions", type=int, default=3, help="app starts; each measures both kinds")
    parser.add_argument("--no-compositing", action="store_true",
                        help="WEBKIT_DISABLE_COMPOSITING_MODE=1: under Xvfb the composited spinner is drawn by a software GL")
    parser.add_argument("--no-headless", action="store_true", help="skip bench_ipc")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display: run under xvfb-run")
    program = os.path.abspath(os.path.join(args.build, "app", "tolvar"))

    print(f"build tree {args.build} ({build_type(args.build)}); load average before {load()}")
    headless = None if args.no_headless else headless_figures(args.build)
    for n in range(args.sessions):
        tick, figures, over_socket = bridge_figures(program, args)
        coarse = tick > 0.05
        print(f"session {n + 1}: WebKit bridge, {args.calls} calls per kind after {args.warmup} warm-up;"
              f" page clock step {tick:.3f} ms")
        for condition, kinds in figures.items():
            print(f"  {condition}:  ms per call" + (f" (from blocks of {args.block}: the page clock is coarse)" if coarse else ""))
            for kind, command in COMMANDS:
                f = kinds[kind]
                values = f["blocks"] if coarse else f["single"]
                print(f"    {kind:7} {command or '(none)':14} median {statistics.median(values):6.3f}"
                      f"  p90 {percentile(values, 90):6.3f}  mean {f['mean']:6.3f}")
        if over_socket:
            print("  the same app over its headless socket (Python client, single calls):")
            for kind, command in COMMANDS:
                if kind in over_socket:
                    values = over_socket[kind]
                    print(f"    {kind:7} {command:14} median {statistics.median(values):6.3f}"
                          f"  p90 {percentile(values, 90):6.3f}  mean {statistics.fmean(values):6.3f}")
    if headless:
        print("headless socket, bench_ipc (a bare host in-process, C++ client; mean per call): "
              + "  ".join(f"{kind} {headless[kind]:.3f} ms" for kind, _ in COMMANDS if kind in headless))
    elif not args.no_headless:
        print("headless socket: no bench_ipc in this build tree")
    print(f"load average after {load()}")


def load():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "Debug, the default"
    except OSError:
        pass
    return "build type unknown"


if __name__ == "__main__":
    main()
