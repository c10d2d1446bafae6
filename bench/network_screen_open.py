#!/usr/bin/env python3
"""Opening the network screen over a long record: "#/network" to the first
painted frame of its history after the screen's list reply, against the
screen's four commands (summary, list, preferences, grants) called together
through the bridge from the same page.

Needs a test-hook build and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/network_screen_open.py [--build build] [--rows 2000] [--runs 15]

The record holds --rows seeded ledger rows (`tolvar-core network seed`), one
a minute back from now in a session of their own, so the screen shows them
under "Last 7 days", chosen once before the timed opens. Each open starts
on the chat screen; the screen is timed from the hash change to the first
animation frame after the list reply has been applied and its host groups
drawn, to the first animation frame that shows the screen at all, and to
the frame that paints the screen's last change (a text or attribute
written again with the value it had is no change). One run, medians, with the screen ÷ its commands ratio. The frame floor printed
beside it is the time from the cheapest change to the chat screen to its
next animation frame, which any open waits however little it draws. Goals:
the screen's first frame within the floor + 16 ms (one frame), and no open
whose last change comes in a later frame than its first: one that needed a
second frame to show its data. The opens whose list reply came after the
first frame are counted beside it: a screen that drew the rows it held and
was told the same needed no second frame.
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
const view = () => document.querySelector('[data-testid=view-network]');
// A change counts when it is in the screen (or puts the screen in); a text or
// attribute written again with the value it had paints nothing, and the
// count of list replies is this bench's own mark.
const same = (r) => (r.type === 'characterData' && r.oldValue === r.target.data)
  || (r.type === 'attributes' && (r.attributeName === 'data-loads' || r.oldValue === r.target.getAttribute(r.attributeName)));
const inView = (r) => { const v = view(); return !!v && (v.contains(r.target) || [...r.addedNodes].some((n) => n === v || n.contains?.(v))); };
let changed = -1;
const watch = new MutationObserver((records) => { if (records.some((r) => !same(r) && inView(r))) changed = performance.now() - t0; });
watch.observe(document.body, {childList: true, subtree: true, attributes: true, characterData: true,
                              attributeOldValue: true, characterDataOldValue: true});
const t0 = performance.now();
location.hash = '#/network';
let first = null;
let applied = null;
let painted = null;
let last = -1;
let quiet = 0;
const check = () => {
  const now = performance.now() - t0;
  const h = document.querySelector('[data-testid=net-history]');
  const drawn = !!h && !!h.querySelector('[data-testid=net-host]');
  if (first === null && view()) first = now;
  if (applied === null && drawn && Number(h.dataset.loads) > before) applied = now;
  // The frame that first sees the last change is the one that paints it.
  if (changed !== last) {
    last = changed;
    painted = now;
    quiet = 0;
  } else if (applied !== null) quiet += 1;
  if (quiet === 2) {
    watch.disconnect();
    done([applied, first, painted]);
  } else requestAnimationFrame(check);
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
        report({"rows": args.rows}, args.runs, s, c, f, ratio_aim=None)
        first = statistics.median(x for x, _, _ in firsts)
        last = statistics.median(p for _, _, p in firsts)
        print(f"first frame median {first:.1f} ms, to the history {s:.1f} ms, to the last change {last:.1f} ms, "
              f"frame floor {f:.1f} ms", flush=True)
        print(f"opens whose list reply was applied after the first frame: {sum(reply > x for x, reply, _ in firsts)} of {len(firsts)}")
        goal("first frame over the frame floor", first - f, "<=", 16, "ms")
        goal("opens that showed the screen's data in a later frame", sum(p > x for x, _, p in firsts), "<=", 0)
        return 0
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
