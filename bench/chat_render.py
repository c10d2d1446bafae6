#!/usr/bin/env python3
"""A long chat of rendered answers against the same chat of plain rows:
open it and scroll from the end to the top, each row painted once.

Needs a test-hook build and a display:

    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        scripts/with-keyring.sh python3 bench/chat_render.py [--build build]

Both chats hold 200 messages (100 questions, 100 answers), seeded with
`tolvar-core chat seed --answer-file`. The rendered answers hold code, a
formula, a table and, every tenth, a flowchart; the plain answers are the
same words with the Markdown marks taken out, so they render as paragraphs
of about the same length. Open is the time from the address change to the
first frame showing the last answer; the scroll goes up one viewport per
frame until the top row is painted. Aim: rendered at most 2.5 x plain.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

from bridge_round_trip import Session
from goal import goal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

RICH = """Here is how to add numbers:

```python
def add(a, b):
    # the sum of two numbers
    return a + b
```

The area of a circle is $\\pi r^2$, and the sum is

$$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$

| Name | Value | Note |
|---|---|---|
| alpha | 1 | first |
| beta | 2 | second |
"""

FLOW = RICH + """
```mermaid
flowchart TD
  Ask[Ask a question] --> Think{Known?}
  Think -- yes --> Answer([Answer])
  Think -- no --> Search[Look it up] --> Answer
```
"""

OPEN_AND_SCROLL = """
const [id, done] = arguments;
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
(async () => {
  const t0 = performance.now();
  location.hash = '#/chat/' + encodeURIComponent(id);
  const list = () => document.querySelector('[data-testid=message-list]');
  for (;;) {
    await frame();
    const l = list();
    if (l && l.dataset.count === '200' && document.querySelector('[data-index="199"] [data-testid=message-content]')) break;
    if (performance.now() - t0 > 60000) return done({err: 'the chat did not open'});
  }
  const opened = performance.now() - t0;
  const l = list();
  const t1 = performance.now();
  let steps = 0;
  while (l.scrollTop > 0) {
    l.scrollTop = Math.max(0, l.scrollTop - l.clientHeight);
    await frame();
    steps += 1;
  }
  while (!document.querySelector('[data-index="0"] [data-testid=message-content]')) await frame();
  done({opened, scrolled: performance.now() - t1, steps});
})();
"""


def plain_of(text):
    return re.sub(r"[`$|#*\\\\{}^_=]|-{3,}", " ", text)


def seed(tool, folder, answers, title, scratch):
    path = os.path.join(scratch, title + ".md")
    with open(path, "w") as f:
        f.write("\n---answer---\n".join(answers))
    out = subprocess.run([tool, "chat", "seed", folder, "200", title, "--answer-file", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[0])["id"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    program = os.path.join(args.build, "app", "tolvar")
    tool = os.path.join(args.build, "tools", "tolvar-core")
    rich = [RICH] * 9 + [FLOW]
    plain = [plain_of(a) for a in rich]
    session = Session(program)
    try:
        if not session.wait_for("return !!document.querySelector('[data-testid=screen-chat]') && "
                                "!document.querySelector('[data-testid=terms-gate]');", 60):
            raise RuntimeError("the chat screen did not come up")
        folder = os.path.join(session.home, "tolvar")
        with tempfile.TemporaryDirectory(prefix="tolvar-render-") as scratch:
            ids = {"plain": seed(tool, folder, plain, "Plain", scratch),
                   "rendered": seed(tool, folder, rich, "Rendered", scratch)}
        results = {}
        # Plain first, then rendered, then plain again: the first open also
        # pays for the chat screen's own start.
        for name in ("plain", "rendered", "plain"):
            session.execute("location.hash = '#/today'; return true;")
            session.wait_for("return !document.querySelector('[data-testid=message-list]');", 10)
            r = session.execute(OPEN_AND_SCROLL, [ids[name]], asynchronous=True)
            if "err" in r:
                raise RuntimeError(r["err"])
            results[name] = {k: round(v, 1) for k, v in r.items()}
        ratio_open = results["rendered"]["opened"] / results["plain"]["opened"]
        ratio_scroll = results["rendered"]["scrolled"] / results["plain"]["scrolled"]
        print(json.dumps({**results, "ratio_open": round(ratio_open, 2), "ratio_scroll": round(ratio_scroll, 2),
                          "load": " ".join(f"{x:.2f}" for x in os.getloadavg())}))
        goal("open, rendered ÷ plain", ratio_open, "<=", 2.5)
        goal("scroll to the top, rendered ÷ plain", ratio_scroll, "<=", 2.5)
    finally:
        session.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
