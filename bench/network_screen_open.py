#!/usr/bin/env python3
"""Opening the network screen over a long record: "#/network" to the first
painted frame of its history after the screen's list reply, against the
screen's four commands (summary, list, preferences, grants) called together
through the bridge from the same page.

Needs a test-hook build and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/network_screen_open.py [--build build] [--rows 2000] [--runs 15]

The record holds --rows seeded ledger rows (`tolvar-core network seed`), one
a minute back from now in a session of their own, so the screen shows them
under "Last 7 days", chosen once before the timed opens. Each open starts on
the chat screen; the screen is timed from the hash change to the first
animation frame after the list reply has been applied and its host groups
drawn, and to the first animation frame that shows the screen at all. One
run, medians; the ratio's aim is at most 1.5. The frame floor printed
beside it is the time from the cheapest change to the chat screen to its
next animation frame, which any open waits however little it draws. Goals:
the screen's first frame within the floor + 16 ms (one frame), and no open
that shows its history only in a later frame than its first.
"""
import argparse
import os
import statistics
import subprocess
import sys

from bridge_round_trip import Session
from goal import goal
from screen_open import open_past_gates, reload_to_chat, report, time_opens

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

OPEN = """
const [before, done] = arguments;
const t0 = performance.now();
location.hash = '#/network';
let first = null;
const check = () => {
  if (first === null && document.querySelector('[data-testid=view-network]')) first = performance.now() - t0;
  const h = document.querySelector('[data-testid=net-history]');
  if (h && Number(h.dataset.loads) > before && h.querySelector('[data-testid=net-host]')) done([performance.now() - t0, first]);
  else requestAnimationFrame(check);
};
requestAnimationFrame(check);
"""

COMMANDS = """
const done = arguments[0];
const post = (cmd, args) => window.webkit.messageHandlers.tolvar.postMessage({cmd, args});
const t0 = performance.now();
Promise.all([post('network_summary', {}), post('network_list', {range: 'week', limit: 50}),
             post('network_prefs_get', {}), post('network_grants', {})])
  .then((replies) => done([performance.now() - t0, JSON.parse(replies[1]).ok.length]), (e) => done([-1, String(e)]));
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    program = os.path.join(args.build, "app", "tolvar")
    tool = os.path.join(args.build, "tools", "tolvar-core")
    session = Session(program)
    try:
        data = open_past_gates(session)
        seeded = subprocess.run([tool, "network", "seed", data, str(args.rows)], check=True, capture_output=True, text=True)
        print(f"seeded: {seeded.stdout.strip()}", flush=True)
        reload_to_chat(session)
        # "Last 7 days" once: the choice stays with the page's network store.
        session.execute("location.hash = '#/network'; return true;")
        if not session.wait_for("return !!document.querySelector('[data-testid=net-range-week]');", 30):
            raise RuntimeError("no network screen")
        session.execute("document.querySelector('[data-testid=net-range-week]').click(); return true;")
        if not session.wait_for("return !!document.querySelector('[data-testid=net-host]');", 30):
            raise RuntimeError("the seeded rows did not show")
        firsts = []
        s, c, f = time_opens(session, args.runs, "[data-testid=net-history]", "view-network", COMMANDS, OPEN, 50, firsts)
        report({"rows": args.rows}, args.runs, s, c, f)
        first = statistics.median(x for x, _ in firsts)
        print(f"first frame median {first:.1f} ms, to the history {s:.1f} ms, frame floor {f:.1f} ms", flush=True)
        goal("first frame over the frame floor", first - f, "<=", 16, "ms")
        goal("opens that showed the history in a later frame", sum(data > x for x, data in firsts), "<=", 0)
        return 0
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
