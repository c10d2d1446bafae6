#!/usr/bin/env python3
"""Opening each settings section: from another section (or, with --from chat,
the chat screen), "#/settings/<section>" to the animation frame that paints
its last change, once it has settled (its title drawn, every command it
sent answered, and two whole frames without a change), against those same
commands (with the same arguments) called together through the bridge from
the same page. The time of the last change in the document, before that
frame, is reported beside it, and so is the first frame that paints the
section at all: an open whose last change comes in a later frame than its
first needed a second frame to show its data.

Needs a test-hook build and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/settings_open.py [--build build] [--runs 9] [--section NAME ...]

Which commands a section sends is read, not listed here: an untimed first
open of each section records what the page posts to the bridge while it
opens. A section that sends none is timed against one round trip of
"settings_get", the record every section reads. One run, medians per
section, with the worst ratio of a section to its commands. Printed beside it: the frame
floor, the median time from the cheapest change to the page to its next
animation frame, which every open waits however little it draws. Goals:
each section's first frame within the floor + 16 ms (one frame), and no
open that needs a second frame.
"""
import argparse
import json
import os
import statistics
import sys

from bridge_round_trip import Session
from goal import goal
from screen_open import FLOOR, open_past_gates, reload_to_chat

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

SECTIONS = ["general", "appearance", "chat", "shortcuts", "personalize", "performance", "models", "privacy",
            "permissions", "applock", "recovery", "developer", "advanced", "help", "about"]

# Counts the bridge calls in flight and keeps what was posted since the last reset.
WATCH = """
if (!window.__benchBridge) {
  const handler = window.webkit.messageHandlers.tolvar;
  const post = handler.postMessage.bind(handler);
  const w = window.__benchBridge = { pending: 0, sent: [] };
  handler.postMessage = (m) => {
    w.sent.push(m);
    w.pending += 1;
    const p = post(m);
    p.then(() => { w.pending -= 1; }, () => { w.pending -= 1; });
    return p;
  };
}
window.__benchBridge.sent = [];
return true;
"""

OPEN = """
const [section, done] = arguments;
const w = window.__benchBridge;
w.sent = [];
let changed = 0;
let seen = { changed: -1, sent: -1 };
let quiet = 0;
const shown = () => !!document.querySelector('.settings-section-pane[data-section="' + section + '"]')
  && !!document.getElementById(section + '-title') && w.pending === 0;
// The section's effects send their commands after its first paint and the
// replies redraw it: it is open once a whole frame has passed with the section
// drawn, nothing in flight, nothing sent and nothing changed (two frames: an
// effect may run just after the frame that painted its section).
// A text or attribute written again with the value it had changes nothing
// on screen: it is no change.
const same = (r) => (r.type === 'characterData' && r.oldValue === r.target.data)
  || (r.type === 'attributes' && r.oldValue === r.target.getAttribute(r.attributeName));
const watch = new MutationObserver((records) => { if (!records.every(same)) changed = performance.now() - t0; });
watch.observe(document.body, {childList: true, subtree: true, attributes: true, characterData: true,
                              attributeOldValue: true, characterDataOldValue: true});
const t0 = performance.now();
location.hash = '#/settings/' + section;
// The frame that first sees the last change is the one that paints it.
let painted = null;
let first = null;
let last = -1;
const frame = () => {
  const now = { changed, sent: w.sent.length };
  if (first === null && document.getElementById(section + '-title')) first = performance.now() - t0;
  if (now.changed !== last) {
    last = now.changed;
    painted = performance.now() - t0;
  }
  quiet = shown() && now.changed === seen.changed && now.sent === seen.sent ? quiet + 1 : 0;
  if (quiet === 2) {
    watch.disconnect();
    done([painted, w.sent.map((m) => ({cmd: m.cmd, args: m.args ?? {}})), changed, first]);
    return;
  }
  seen = shown() ? now : { changed: -1, sent: -1 };
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

COMMANDS = """
const [calls, done] = arguments;
const post = (c) => window.webkit.messageHandlers.tolvar.postMessage(c);
const t0 = performance.now();
Promise.all(calls.map(post)).then((replies) => done([performance.now() - t0, replies.length]), (e) => done([-1, String(e)]));
"""

TO_CHAT = "location.hash = '#/chat'; return true;"
AT_CHAT = "return !!document.querySelector('[data-testid=composer]') && !document.querySelector('[data-testid=screen-settings]');"


def start_at(place, section):
    """The page each open starts on: the chat screen, or another section of
    Settings (the general section, or appearance for the general section)."""
    if place == "chat":
        return TO_CHAT, AT_CHAT
    other = "appearance" if section == "general" else "general"
    return (f"location.hash = '#/settings/{other}'; return true;",
            f"return !!document.querySelector('.settings-section-pane[data-section={other}]')"
            f" && !!document.getElementById('{other}-title') && !document.querySelector('.settings-section-pane[data-section={section}]');")

# Calls that change what they answer or that the page sends on a timer: not
# part of what a section needs to show its rows.
NOT_REPLAYED = {"feedback_note_screen", "app_lock_activity"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--section", action="append")
    parser.add_argument("--from", dest="start", choices=["settings", "chat"], default="settings",
                        help="where each open starts (default: another section of Settings)")
    args = parser.parse_args()
    sections = args.section or SECTIONS
    session = Session(os.path.join(args.build, "app", "tolvar"))
    try:
        open_past_gates(session)
        reload_to_chat(session)
        session.execute(WATCH)
        calls = {}
        for section in sections:
            go, there = start_at(args.start, section)
            session.execute(go)
            session.wait_for(there, 10)
            _, sent, _, _ = session.execute(OPEN, [section], asynchronous=True)
            calls[section] = [c for c in sent if c["cmd"] not in NOT_REPLAYED and not c["cmd"].startswith("plugin:")] or [{"cmd": "settings_get", "args": {}}]
        results, floor = [], []
        for section in sections:
            screen, timed, drawn, firsts, second_frames = [], [], [], [], 0
            go, there = start_at(args.start, section)
            for _ in range(args.runs):
                session.execute(go)
                if not session.wait_for(there, 10):
                    raise RuntimeError(f"{section}: the starting page did not come back")
                # The floor and the open each follow a call of the commands, so
                # both start at the same point of the page's frames.
                for then in ("floor", "open"):
                    took, n = session.execute(COMMANDS, [calls[section]], asynchronous=True)
                    if took < 0:
                        raise RuntimeError(f"{section}: the commands failed: {n}")
                    timed.append(took)
                    if then == "floor":
                        floor.append(session.execute(FLOOR, [], asynchronous=True))
                painted, _, in_document, first = session.execute(OPEN, [section], asynchronous=True)
                screen.append(painted)
                drawn.append(in_document)
                firsts.append(first)
                second_frames += painted > first
            s, c = statistics.median(screen), statistics.median(timed)
            row = {"section": section, "commands": sorted({x["cmd"] for x in calls[section]}),
                   "screen_median_ms": round(s, 1), "in_document_median_ms": round(statistics.median(drawn), 1),
                   "first_frame_median_ms": round(statistics.median(firsts), 1), "second_frame_runs": second_frames,
                   "commands_median_ms": round(c, 1), "ratio": round(s / c, 2) if c else None}
            results.append(row)
            print(json.dumps(row), flush=True)
        # Commands too quick for the page's millisecond clock leave no ratio: such a section counts as the worst.
        worst = max(results, key=lambda r: float("inf") if r["ratio"] is None else r["ratio"])
        print(json.dumps({"runs": args.runs, "from": args.start, "worst_section": worst["section"], "worst_ratio": worst["ratio"],
                          "frame_floor_median_ms": round(statistics.median(floor), 1),
                          "load": " ".join(f"{x:.2f}" for x in os.getloadavg())}), flush=True)
        slowest = max(results, key=lambda r: r["first_frame_median_ms"])
        floor_ms = statistics.median(floor)
        goal(f"slowest first frame ({slowest['section']}) over the frame floor", slowest["first_frame_median_ms"] - floor_ms,
             "<=", 16, "ms")
        goal("opens that needed a second frame", sum(r["second_frame_runs"] for r in results), "<=", 0)
        return 0
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
