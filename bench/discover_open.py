#!/usr/bin/env python3
"""Opening Discover over a long catalogue: the Discover tab press to the
first animation frame with its cards painted, against `models_catalogue`
called through the bridge from the same page.

Needs a test-hook build and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/discover_open.py [--build build] [--rows 500] [--runs 15]

The catalogue is the app's test catalogue (`TOLVAR_TEST_CATALOGUE`) of
--rows entries written to a throwaway file: it stands in for the embedded
catalogue plus the synced hub rows, which nothing can seed from outside the
app yet. The tab draws its groups, its virtual list and its maker counts
over all of them. The screen keeps the catalogue it read on opening, so a
tab press draws from it without asking again; each run starts on the
Library tab of the open screen. One run, medians; the ratio's aim is at
most 1.5.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile

from goal import goal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CALL = """
const [cmd, args, done] = arguments;
window.webkit.messageHandlers.tolvar.postMessage({cmd, args}).then((t) => done(JSON.parse(t)), (e) => done({err: String(e)}));
"""

OPEN = """
const done = arguments[0];
const t0 = performance.now();
document.querySelector('[data-testid=models-tab-discover]').click();
const check = () => {
  if (document.querySelectorAll('[data-testid=catalogue-row]').length >= 5) requestAnimationFrame(() => done(performance.now() - t0));
  else requestAnimationFrame(check);
};
requestAnimationFrame(check);
"""

COMMAND = """
const done = arguments[0];
const t0 = performance.now();
window.webkit.messageHandlers.tolvar.postMessage({cmd: 'models_catalogue', args: {deviceClass: 'computer'}})
  .then((t) => done([performance.now() - t0, JSON.parse(t).ok.length]), (e) => done([-1, String(e)]));
"""


def catalogue(rows):
    makers = ["Acme", "Borealis", "Cobalt", "Dune", "Ember"]
    models = []
    for i in range(rows):
        size = (200 + (i * 37) % 6000) * 1024 * 1024
        models.append({
            "id": f"bench-{i}", "name": f"Bench Model {i} {1 + i % 9}B", "family": "Bench", "quant": "Q4_K_M",
            "repo": f"bench{i % 40}/Bench-{i}-GGUF", "filename": f"bench-{i}-Q4_K_M.gguf", "size_bytes": size,
            "provider": makers[i % len(makers)], "licence": "MIT", "licence_url": "https://licence.example", "ctx_train": 8192,
            "capabilities": {"vision": False, "tools": i % 3 == 0, "reasoning": i % 5 == 0},
            "shape": {"layers": 2, "embd": 64, "heads": 4, "kv_heads": 4, "key_dim": 16, "value_dim": 16, "vocab": 300},
            "note": "a benchmark row", "hub_verified": True,
        })
    return {"schema": 1, "models": models}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rows", type=int, default=500)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tolvar-discover-")
    path = os.path.join(folder, "catalogue.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(catalogue(args.rows), f)
    os.environ["TOLVAR_TEST_CATALOGUE"] = path
    from bridge_round_trip import Session
    session = Session(os.path.join(args.build, "app", "tolvar"))
    try:
        if not session.wait_for("return !!document.querySelector('[data-testid=shell]');", 60):
            raise RuntimeError("the shell did not come up")
        reply = session.execute(CALL, ["settings_set", {"patch": {"termsAccepted": "1.1.0", "onboardingDone": True}}], asynchronous=True)
        if "err" in reply:
            raise RuntimeError(f"settings_set: {reply['err']}")
        session.execute("location.hash = '#/models'; location.reload(); return true;")
        if not session.wait_for("return !!document.querySelector('[data-testid=view-models]') && !document.querySelector('[inert]');", 60):
            raise RuntimeError("the Models screen did not come up past the gates")
        session.execute("document.querySelector('[data-testid=models-tab-discover]').click(); return true;")
        if not session.wait_for("return document.querySelectorAll('[data-testid=catalogue-row]').length >= 5;", 60):
            reply = session.execute(CALL, ["models_catalogue", {"deviceClass": "computer"}], asynchronous=True)
            shown = session.execute("return document.querySelector('[data-testid=discover-tab]')?.innerText.slice(0, 400) ?? 'no tab';")
            raise RuntimeError(f"the catalogue did not show: {str(reply)[:300]} / {shown}")
        screen, commands = [], []
        for _ in range(args.runs):
            session.execute("document.querySelector('[data-testid=models-tab-library]').click(); return true;")
            session.wait_for("return !document.querySelector('[data-testid=discover-tab]');", 10)
            took, rows = session.execute(COMMAND, asynchronous=True)
            if took < 0 or rows < args.rows:
                raise RuntimeError(f"the command failed: {rows}")
            commands.append(took)
            screen.append(session.execute(OPEN, asynchronous=True))
        s, c = statistics.median(screen), statistics.median(commands)
        result = {"rows": args.rows, "runs": args.runs, "tab_median_ms": round(s, 1), "catalogue_median_ms": round(c, 1),
                  "ratio": round(s / c, 2) if c else None, "load": " ".join(f"{x:.2f}" for x in os.getloadavg())}
        print(json.dumps(result), flush=True)
        goal("the tab ÷ its catalogue command, medians", s / c if c else None, "<=", 1.5)
        return 0
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
