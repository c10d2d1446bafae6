#!/usr/bin/env python3
"""Opening the Memory screen over a large memory: "#/memory" to the first
animation frame after its list reply has been applied and its 30 rows
drawn, against the screen's five commands (overview, brought sources,
review queue, filter counts, the first list page) called together through
the bridge from the same page.

Needs a test-hook build and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/memory_screen_open.py [--build build] [--memories 10000] [--runs 15]

The memories are typed ones, seeded with the tool's `memory seed` into the
running app's data folder before the timed opens (typed one at a time
through the bridge, each would check for duplicates and rebuild the
profile over all the others: minutes at ten thousand). Each open starts
on the chat screen. One run, medians; the ratio's aim is at most 1.5.
"""
import argparse
import os
import subprocess
import sys

from bridge_round_trip import Session
from screen_open import open_past_gates, reload_to_chat, report, time_opens

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

OPEN = """
const [before, done] = arguments;
const t0 = performance.now();
location.hash = '#/memory';
const check = () => {
  const list = document.querySelector('[data-testid=memory-list]');
  if (list && Number(list.dataset.loads) > before && list.children.length === 30) done(performance.now() - t0);
  else requestAnimationFrame(check);
};
requestAnimationFrame(check);
"""

COMMANDS = """
const done = arguments[0];
const post = (cmd, args) => window.webkit.messageHandlers.tolvar.postMessage({cmd, args});
const t0 = performance.now();
Promise.all([post('memory_overview', {}), post('memory_brought_sources', {}), post('memory_review_list', {}),
             post('memory_filter_counts', {}), post('memory_list', {limit: 30})])
  .then((replies) => done([performance.now() - t0, JSON.parse(replies[4]).ok.length]), (e) => done([-1, String(e)]));
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--memories", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    tool = os.path.join(args.build, "tools", "tolvar-core")
    session = Session(os.path.join(args.build, "app", "tolvar"))
    try:
        data = open_past_gates(session)
        seeded = subprocess.run([tool, "memory", "seed", data, str(args.memories)], check=True, capture_output=True, text=True)
        print(f"seeded: {seeded.stdout.strip()}", flush=True)
        reload_to_chat(session)
        session.execute("location.hash = '#/memory'; return true;")
        if not session.wait_for("return document.querySelector('[data-testid=memory-list]')?.children.length === 30;", 60):
            raise RuntimeError("the seeded memories did not show")
        s, c, f = time_opens(session, args.runs, "[data-testid=memory-list]", "view-memory", COMMANDS, OPEN, 30)
        report({"memories": args.memories}, args.runs, s, c, f)
        return 0
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
