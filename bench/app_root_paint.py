#!/usr/bin/env python3
"""First paint and time to interactive of the app's page, against a blank
page of the same origin in the same web view, over reloads of one started
app.

Needs a test-hook build (the page records when the shell first shows a
screen) and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/app_root_paint.py [--build build] [--runs 15]

First paint is the view's own first contentful paint of each page; the end
of DOMContentLoaded, when the bundle has run and mounted, is printed beside
it. Time to interactive is when the shell and the route's screen are in the
page. The blank page is a small text file of the asset origin
("theme-init.js"), served by the same scheme handler into the same view, so
the ratio is what the app's document costs over the view's own floor. The
runs alternate, so both see the same machine, and both pages are timed
after the blank page. Prints medians and ratios,
then the goal beside its figure, met or not: the app's first paint within
the blank page's + 16 ms (one frame).
"""
import argparse
import os
import statistics
import time

# The driver session of the bridge benchmark: WebKitWebDriver with the app
# as its browser, in a throwaway data folder.
from bridge_round_trip import Session, http
from goal import goal

ORIGIN = "tolvar://localhost/"


def value_of(session, script, limit=30.0):
    """The script's first value that is not null, polled."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            value = session.execute(script)
            if value:
                return value
        except RuntimeError:
            pass  # the page is between documents
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for: {script}")


def go(session, url):
    http(session.port, "POST", f"/session/{session.id}/url", {"url": url})


DCL = "const n = performance.getEntriesByType('navigation')[0]; return n && n.domContentLoadedEventEnd > 0 ? n.domContentLoadedEventEnd : null;"
PAINT = "const e = performance.getEntriesByType('paint').find(p => p.name === 'first-contentful-paint'); return e ? e.startTime : null;"
TTI = "const t = window.__tolvarTest; return t && t.interactiveAt ? t.interactiveAt : null;"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "app", "tolvar"))
    session = Session(program)
    try:
        if not session.wait_for("return !!document.querySelector('[data-testid=shell]')", 60):
            raise SystemExit("the app did not reach its shell")
        if session.execute("return !!window.__tolvarTest") is not True:
            raise SystemExit("this app has no test hooks: build it with -DTOLVAR_TEST_HOOKS=ON")
        app_paint, app_dcl, app_tti, blank_paint = [], [], [], []
        for _ in range(args.runs):
            # Each timed page follows the blank page: a navigation's figure
            # includes tearing down the page before it, and the blank page
            # timed after the app's would carry the app's teardown.
            go(session, ORIGIN + "theme-init.js")
            value_of(session, PAINT)
            go(session, ORIGIN + "theme-init.js?again")
            blank_paint.append(value_of(session, PAINT))
            go(session, ORIGIN + "index.html#/chat")
            app_dcl.append(value_of(session, DCL))
            app_tti.append(value_of(session, TTI))
            app_paint.append(value_of(session, PAINT))
    finally:
        session.close()
    med = statistics.median
    span = lambda xs: f"median {med(xs):.1f} ms (range {min(xs):.1f}-{max(xs):.1f})"
    b, p, i = med(blank_paint), med(app_paint), med(app_tti)
    print(f"runs: {args.runs}")
    print(f"blank same-origin page, first paint: {span(blank_paint)}")
    print(f"app page, first paint: {span(app_paint)}")
    print(f"app page, bundle run and mounted (DOMContentLoaded end): {span(app_dcl)}")
    print(f"app page, interactive (shell and route shown): {span(app_tti)}")
    print(f"load: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    goal("first paint over the blank page", p - b, "<=", 16, "ms")
    print(f"first paint / blank {p / b:.2f}, interactive / blank {i / b:.2f}")


if __name__ == "__main__":
    main()
