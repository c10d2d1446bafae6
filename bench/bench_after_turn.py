#!/usr/bin/env python3
"""A message sent right after a reply's "done", while the finished turn's
after-turn memory capture (a one-shot of up to 400 tokens) may still be
reading the first message: time from the send to the second reply's first
token, against the same send after a first message that the capture leaves
alone (after-turn work off), the two alternating in one run.

Needs a test-hook build and a Secret Service:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/bench_after_turn.py [--build build] [--rounds 8]

The model is a larger tiny model (--layers 8 --width 256, about a small real
model's cost per token). Each round opens a new chat with one short exchange
(so that no title request follows the measured reply and holds the engine);
the next message is answered until the model stops (the after-turn work runs
only after a reply that stopped), the second is sent on the "done" event.
Prints the medians, with the engine's own time to the second reply's first
token beside them (a re-read prompt shows there), the milliseconds the
after-turn work adds and their ratio (aim: at most 20 ms added, median).
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

from bridge_round_trip import percentile
from goal import goal
from headless_app import ROOT, HeadlessApp, make_model

# Read by the capture: a statement about the person, so its one-shot runs.
READ = "I moved to Porto last spring with my wife and we both work at the harbour now."
# Left alone by the capture: a task for the assistant, the same length or so.
SKIPPED = "Write a short note about the harbour in Porto and the boats that come in there."
SECOND = "And what about Lisbon in the winter?"
OPENER = "Hello there."
# The random model stops on its own this hot and wide (after about a hundred tokens).
ENDS = {"temperature": 20, "topK": 1000, "topP": 1, "minP": 0, "maxTokens": 600}
SHORT = {"maxTokens": 8}


def event(kind):
    return lambda frame: isinstance(frame.get("message"), dict) and frame["message"].get("type") == kind


def ended(frame):
    return "end" in frame


def send(app, thread, text, params):
    channel = app.channel()
    sent = time.perf_counter()
    app.call("chat_send", {"threadId": thread, "text": text, "attachmentIds": [], "params": params,
                           "onEvent": f"__CHANNEL__:{channel}"})
    return channel, sent


def opened_chat(app):
    """A chat that already holds one short exchange: the measured reply is not
    the chat's first, so no title request follows it and the after-turn work
    is what runs after its "done"."""
    thread = app.call("chat_thread_create")["id"]
    opener, _ = send(app, thread, OPENER, SHORT)
    app.wait_frame(opener, ended, 120)
    return thread


def one_round(app, first_text):
    thread = opened_chat(app)
    first, _ = send(app, thread, first_text, ENDS)
    _, done = app.wait_frame(first, event("done"), 300)
    if done["message"].get("finish") != "stop":
        return None  # no after-turn work after a reply cut short
    second, sent = send(app, thread, SECOND, SHORT)
    arrived, _ = app.wait_frame(second, event("token"), 120)
    _, done = app.wait_frame(second, event("done"), 120)
    app.wait_frame(second, ended, 120)
    app.wait_frame(first, ended, 300)
    # The engine's own time to the first token: prompt reading, cached or not.
    return (arrived - sent) * 1000.0, done["message"]["message"]["ttftMs"]


def after_turn_alone(app):
    """Milliseconds from "done" to the end of the reply's channel when nothing
    is sent after it: the after-turn work left to run to its end."""
    thread = opened_chat(app)
    first, _ = send(app, thread, READ, ENDS)
    stamp, done = app.wait_frame(first, event("done"), 300)
    end, _ = app.wait_frame(first, ended, 300)
    return (end - stamp) * 1000.0 if done["message"].get("finish") == "stop" else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=8, help="rounds per condition, alternating")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        model = make_model(folder, "bigger.gguf", ["--layers", "8", "--width", "256"])
        app = HeadlessApp(os.path.abspath(args.build))
        try:
            imported = app.call("models_import", {"path": model})
            app.call("models_set_default", {"id": imported["id"]})
            one_round(app, SKIPPED)  # loads the model; not counted
            alone = after_turn_alone(app)
            times = {"on": [], "off": []}
            engine = {"on": [], "off": []}
            skipped = 0
            for n in range(2 * args.rounds):
                condition = "on" if n % 2 == 0 else "off"
                measured = one_round(app, READ if condition == "on" else SKIPPED)
                if measured is None:
                    skipped += 1
                else:
                    times[condition].append(measured[0])
                    engine[condition].append(measured[1])
        finally:
            app.close()
    if not times["on"] or not times["off"]:
        sys.exit("no round had a first reply that stopped")
    if alone is not None:
        print(f"the after-turn work of a stopped reply, left alone: {alone:.1f} ms from done to the channel's end")
    on, off = statistics.median(times["on"]), statistics.median(times["off"])
    print(f"send right after done, to the second reply's first token ({len(times['on'])} + {len(times['off'])} rounds"
          f"{f', {skipped} cut short and left out' if skipped else ''}):")
    for name, values in (("after-turn work on ", times["on"]), ("after-turn work off", times["off"])):
        key = "on" if values is times["on"] else "off"
        print(f"  {name}: median {statistics.median(values):7.1f} ms  p90 {percentile(values, 90):7.1f} ms"
              f"  range {min(values):.1f}–{max(values):.1f} ms;"
              f" the engine's own first token median {statistics.median(engine[key]):.0f} ms")
    print(f"  added: {on - off:+.1f} ms median, ratio {on / off:.2f}")
    goal("time the after-turn work adds to the next reply's first token, median", on - off, "<=", 20, "ms")


if __name__ == "__main__":
    main()
