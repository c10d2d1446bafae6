"""What the benchmarks that drive the app without a page share: a tiny
model file, and a test-hook app started headless on its own data folder
with a client on its command socket that keeps each channel's frames."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def make_model(folder, name, extra):
    path = os.path.join(folder, name)
    subprocess.run(["node", os.path.join(ROOT, "tools", "tiny-model", "make-tiny-model.mjs"), "--kind", "chat",
                    "--out", path, *extra], check=True)
    return path


class HeadlessApp:
    """build/app/tolvar --headless with the engine program beside the sources."""

    def __init__(self, build, env=None):
        self.home = tempfile.mkdtemp(prefix="tolvar-headless-")
        self.ipc = os.path.join(self.home, "ipc")
        full = dict(os.environ, XDG_DATA_HOME=self.home, TOLVAR_TEST_IPC_DIR=self.ipc,
                    TOLVAR_LLAMA_SERVER=os.path.join(ROOT, "engine", "tolvar-engine"), **(env or {}))
        self.log = open(os.path.join(self.home, "app.out"), "wb")
        self.proc = subprocess.Popen([os.path.join(build, "app", "tolvar"), "--headless"], env=full,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.frames = {}
        self.replies = {}
        self.lock = threading.Condition()
        self.next_id = 1
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(self.ipc, "token")):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the app opened no command socket")
            time.sleep(0.05)
        with open(os.path.join(self.ipc, "token")) as f:
            token = f.read()
        self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.conn.connect(os.path.join(self.ipc, "ipc.sock"))
        self.reader = self.conn.makefile("rb")
        self.conn.sendall((json.dumps({"token": token, "window": "main"}) + "\n").encode())
        if not json.loads(self.reader.readline()).get("ready"):
            raise RuntimeError("the command socket refused the token")
        threading.Thread(target=self._read, daemon=True).start()
        while self.call("startup_state").get("starting", True):
            if time.monotonic() > deadline:
                raise RuntimeError("start-up did not end")
            time.sleep(0.1)

    def _read(self):
        for raw in self.reader:
            m = json.loads(raw)
            stamp = time.perf_counter()
            with self.lock:
                if "channel" in m:
                    self.frames.setdefault(m["channel"], []).append((stamp, m["frame"]))
                elif "id" in m:
                    self.replies[m["id"]] = m
                self.lock.notify_all()

    def call(self, command, args=None, timeout=600):
        with self.lock:
            n = self.next_id
            self.next_id += 1
        self.conn.sendall((json.dumps({"id": n, "cmd": command, "args": args or {}}) + "\n").encode())
        with self.lock:
            if not self.lock.wait_for(lambda: n in self.replies, timeout):
                raise RuntimeError(f"{command}: no answer")
            reply = self.replies.pop(n)
        if "err" in reply:
            raise RuntimeError(f"{command}: {reply['err']}")
        return reply["ok"]

    def channel(self):
        with self.lock:
            n = self.next_id
            self.next_id += 1
        return n

    def wait_frame(self, channel, test, timeout=120):
        """The arrival time and frame of the first frame on channel that passes test."""
        with self.lock:
            found = []

            def seen():
                for stamp, frame in self.frames.get(channel, []):
                    if test(frame):
                        found.append((stamp, frame))
                        return True
                return False

            if not self.lock.wait_for(seen, timeout):
                raise RuntimeError(f"channel {channel}: no such frame in {timeout} s")
            return found[0]

    def close(self):
        try:
            self.conn.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)
