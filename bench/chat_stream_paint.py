#!/usr/bin/env python3
"""The chat screen under one long streaming reply: tokens painted in the
message list per second against tokens arriving over the bridge, and the
composer's input latency while the reply streams against idle.

Needs a test-hook build and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/chat_stream_paint.py [--build build] [--keys 40]

Two paces in one run: a larger tiny model (--layers 8 --width 256, about a
small real model's cost per token) and the test model at full speed. Arrival
is timed where the page's channel delivery receives each token frame;
painting at the first animation frame whose list shows that token's text.
Text is counted in letters and digits on both sides: the drawn Markdown
drops marks (backticks, stars, line ends, escapes) that the arriving text
holds, so counting every character would date each token's paint later the
longer the reply runs. The rate ratio is painted / arriving tokens per
second (aim: at least 0.98).
Input latency is keydown in the message field to the end of the next painted
frame (a task queued from the frame's callback), p95 while streaming and
while idle (aim: at most 50 ms while streaming).
"""
import argparse
import json
import os
import sys
import tempfile
import time

from bridge_round_trip import Session, http, percentile
from goal import goal
from headless_app import make_model
from screen_open import open_past_gates

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CALL = """
const [cmd, args, done] = arguments;
window.webkit.messageHandlers.tolvar.postMessage({cmd, args}).then((t) => done(JSON.parse(t)), (e) => done({err: String(e)}));
"""

# Token arrivals at the channel delivery, painted lengths per frame, and key
# latencies, kept on the page.
INSTRUMENT = """
const w = window;
w.__bench = {arrivals: [], frames: [], keys: []};
const ipc = w.__TOLVAR_IPC__;
const deliver = ipc.deliver;
const letters = (text) => (text.match(/[\\p{L}\\p{N}]/gu) || []).length;
ipc.deliver = (id, frame) => {
  const m = frame && frame.message;
  if (m && m.type === 'token' && typeof m.text === 'string') w.__bench.arrivals.push([performance.now(), letters(m.text), id]);
  return deliver(id, frame);
};
let last = -1;
let shown = null;
let wasBusy = false;
let reply = -1;
w.__bench.gaps = [];
let previous = null;
const sample = (ts) => {
  const e = document.querySelector('[data-testid=streaming-text]');
  const n = e ? letters(e.textContent) : -1;
  // A new reply: a live entry of its own, or the same one busy again.
  const busy = !!e && e.closest('[data-testid=message-streaming]')?.getAttribute('aria-busy') === 'true';
  if (e && (e !== shown || (busy && !wasBusy))) {
    shown = e;
    reply += 1;
    last = -1;
  }
  wasBusy = busy;
  if (n !== last && n >= 0) w.__bench.frames.push([ts, n, reply]);
  // Frame to frame while the reply streams: how long the page's main thread was held.
  if (previous !== null && document.querySelector('[data-testid=message-streaming][aria-busy=true]')) w.__bench.gaps.push(ts - previous);
  previous = ts;
  last = n;
  requestAnimationFrame(sample);
};
requestAnimationFrame(sample);
document.getElementById('composer-message').addEventListener('keydown', (ev) => {
  const t0 = performance.now();
  const streaming = !!document.querySelector('[data-testid=message-streaming][aria-busy=true]');
  requestAnimationFrame(() => setTimeout(() => w.__bench.keys.push([performance.now() - t0, streaming]), 0));
}, true);
return true;
"""


def call(session, cmd, args):
    reply = session.execute(CALL, [cmd, args], asynchronous=True)
    if "err" in reply:
        raise RuntimeError(f"{cmd}: {reply['err']}")
    return reply["ok"]


def keys(session, text):
    actions = []
    for ch in text:
        actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    http(session.port, "POST", f"/session/{session.id}/actions",
         {"actions": [{"type": "key", "id": "kb", "actions": actions}]})


def streaming(session):
    return session.execute("return !!document.querySelector('[data-testid=message-streaming][aria-busy=true]');") is True


def one_pace(program, model, key_count, limit):
    session = Session(program)
    try:
        open_past_gates(session)
        imported = call(session, "models_import", {"path": model})
        call(session, "models_set_default", {"id": imported["id"]})
        session.execute("location.hash = '#/chat'; location.reload(); return true;")
        time.sleep(1)
        if not session.wait_for("return !!document.getElementById('composer-message') && !document.querySelector('[inert]');", 60):
            raise RuntimeError("no composer past the gates after the reload")
        session.execute(INSTRUMENT)
        session.execute("document.getElementById('composer-message').focus(); return true;")
        keys(session, "Write a very long story\ue007")
        if not session.wait_for("return window.__bench.arrivals.length >= 5;", limit):
            raise RuntimeError("no tokens arrived")
        # The keys of the message itself are not measured.
        session.execute("window.__bench.keys.length = 0; return true;")
        typed = 0
        started = time.monotonic()
        replies = 1
        # A fast reply can end before the keys are typed: further replies
        # stream until they are (the rates come from every reply, each
        # matched against its own live entry).
        while time.monotonic() - started < limit:
            if not streaming(session):
                if typed >= key_count or replies >= 20:
                    break
                session.execute("const f = document.getElementById('composer-message'); f.focus(); f.select(); return true;")
                count = session.execute("return document.querySelectorAll('[data-testid=message-assistant]').length;")
                keys(session, "Write another long story\ue007")
                replies += 1
                session.wait_for(f"return !!document.querySelector('[data-testid=message-streaming][aria-busy=true]') || "
                                 f"document.querySelectorAll('[data-testid=message-assistant]').length > {count};", 30)
                continue
            if typed < key_count:
                keys(session, "a")
                typed += 1
            time.sleep(0.1)
        if streaming(session):
            session.execute("document.querySelector('[data-testid=composer-stop]')?.click(); return true;")
            session.wait_for("return !document.querySelector('[data-testid=message-streaming][aria-busy=true]');", 30)
        session.execute("document.getElementById('composer-message').focus(); return true;")
        for _ in range(key_count):
            keys(session, "b")
            time.sleep(0.1)
        time.sleep(0.5)
        bench = session.execute("return window.__bench;")
        bench["replies"] = replies
        return bench
    finally:
        session.close()


def painted_times(arrivals, frames):
    """Each token's arrival and the time its text was first drawn, for the
    tokens of one reply that were drawn at all."""
    total = 0
    out = []
    j = 0
    for t, n in arrivals:
        total += n
        while j < len(frames) and frames[j][1] < total:
            j += 1
        if j == len(frames):
            break
        out.append((t, max(frames[j][0], t)))
    return out


def figures(bench):
    # Arrivals by channel and drawn frames by live entry, in the order the
    # replies came; the k-th channel is the k-th live entry.
    channels = {}
    for t, n, channel in bench["arrivals"]:
        channels.setdefault(channel, []).append((t, n))
    entries = {}
    for t, n, reply in bench["frames"]:
        entries.setdefault(reply, []).append((t, n))
    tokens = 0
    arrival_span = 0.0
    paint_span = 0.0
    for arrivals, frames in zip(channels.values(), (entries[k] for k in sorted(entries))):
        times = painted_times(arrivals, frames)
        if len(times) < 2:
            continue
        tokens += len(times) - 1
        arrival_span += times[-1][0] - times[0][0]
        paint_span += times[-1][1] - times[0][1]
    arriving = tokens / (arrival_span / 1000.0) if arrival_span > 0 else 0.0
    painting = tokens / (paint_span / 1000.0) if paint_span > 0 else 0.0
    live = [ms for ms, s in bench["keys"] if s]
    idle = [ms for ms, s in bench["keys"] if not s]
    return {
        "tokens": tokens,
        "arriving_per_s": round(arriving, 1),
        "painted_per_s": round(painting, 1),
        "ratio": round(painting / arriving, 3) if arriving else None,
        "input_p95_streaming_ms": round(percentile(live, 95), 1) if live else None,
        "input_p95_idle_ms": round(percentile(idle, 95), 1) if idle else None,
        "keys_streaming": len(live),
        "keys_idle": len(idle),
        "frame_gap_p95_streaming_ms": round(percentile(bench["gaps"], 95), 1) if bench["gaps"] else None,
        "letters_drawn": sum(max(n for _, n in f) for f in entries.values()),
        "replies": bench["replies"],
        "replies_drawn": len(entries),
        "replies_streamed": len(channels),
        "load": " ".join(f"{x:.2f}" for x in os.getloadavg()),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--keys", type=int, default=40)
    parser.add_argument("--limit", type=float, default=120.0, help="seconds one reply may stream")
    args = parser.parse_args()
    program = os.path.join(args.build, "app", "tolvar")
    os.environ.setdefault("TOLVAR_LLAMA_SERVER", os.path.join(ROOT, "engine", "tolvar-engine"))
    with tempfile.TemporaryDirectory(prefix="tolvar-paint-") as folder:
        paces = [("real-model pace (layers 8, width 256)", make_model(folder, "bigger.gguf", ["--layers", "8", "--width", "256"])),
                 ("full speed (test model)", make_model(folder, "tiny.gguf", []))]
        results = {}
        for name, model in paces:
            results[name] = figures(one_pace(program, model, args.keys, args.limit))
            print(f"{name}: {json.dumps(results[name])}", flush=True)
    for name, r in results.items():
        goal(f"{name}: painted ÷ arriving tokens per second", r["ratio"], ">=", 0.98)
        goal(f"{name}: input p95 while streaming", r["input_p95_streaming_ms"], "<=", 50, "ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
