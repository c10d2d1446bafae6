"""What the screen-opening benchmarks share: a command through the page's
bridge, the app brought up past the terms and onboarding gates on the
chat screen, and the timed opens with their report."""
import json
import os
import statistics
import time

from goal import goal

CALL = """
const [cmd, args, done] = arguments;
window.webkit.messageHandlers.tolvar.postMessage({cmd, args}).then((t) => done(JSON.parse(t)), (e) => done({err: String(e)}));
"""


def call(session, cmd, args):
    reply = session.execute(CALL, [cmd, args], asynchronous=True)
    if "err" in reply:
        raise RuntimeError(f"{cmd}: {reply['err']}")
    return reply["ok"]


def open_past_gates(session):
    """Accepts the terms, ends the first run, and answers the data folder."""
    if not session.wait_for("return !!document.querySelector('[data-testid=shell]');", 60):
        raise RuntimeError("the shell did not come up")
    call(session, "settings_set", {"patch": {"termsAccepted": "1.1.0", "onboardingDone": True}})
    return os.path.join(session.home, "tolvar")


def reload_to_chat(session):
    session.execute("location.hash = '#/chat'; location.reload(); return true;")
    time.sleep(1)
    if not session.wait_for("return !!document.querySelector('[data-testid=composer]') && !document.querySelector('[inert]');", 60):
        raise RuntimeError("the chat screen did not come up past the gates")


def time_opens(session, runs, loads_selector, view_testid, commands, open_script, rows, firsts=None):
    """Each run starts on the chat screen: the screen's commands called together
    through the bridge (their reply must list `rows` rows), then the screen
    opened and timed from the count of list replies it had applied. Answers the
    medians of the screen, of its commands and of the frame floor on the chat
    screen (see FLOOR), in ms. An open script that answers a list (to the frame
    with the data, to the screen's first frame, then any other figures) adds
    it, first frame first, to FIRSTS."""
    screen, timed, floor = [], [], []
    for _ in range(runs):
        # The count of list replies the screen has applied, read while it shows.
        before = int(session.execute(f"return document.querySelector('{loads_selector}').dataset.loads;"))
        session.execute("location.hash = '#/chat'; return true;")
        session.wait_for("return !!document.querySelector('[data-testid=composer]') && "
                         f"!document.querySelector('[data-testid={view_testid}]');", 10)
        # The floor and the open each follow a call of the commands, so both
        # start at the same point of the page's frames.
        for then in ("floor", "open"):
            took, shown = session.execute(commands, asynchronous=True)
            if took < 0 or shown != rows:
                raise RuntimeError(f"the commands failed: {shown}")
            timed.append(took)
            if then == "floor":
                floor.append(session.execute(FLOOR, [], asynchronous=True))
        took = session.execute(open_script, [before], asynchronous=True)
        if isinstance(took, list):
            took, first, *rest = took
            firsts.append((first, took, *rest))
        screen.append(took)
    return statistics.median(screen), statistics.median(timed), statistics.median(floor)


# The cheapest change to the page (one attribute) to its next animation
# frame, timed as the screens are: what any open that changes the page waits
# for its first painted frame however little it draws.
FLOOR = """
const done = arguments[0];
const t0 = performance.now();
document.body.dataset.benchFloor = String(t0);
requestAnimationFrame(() => done(performance.now() - t0));
"""




def report(size, runs, screen_ms, commands_ms, floor_ms=None, ratio_aim=1.5):
    """Prints the run's figures as one JSON line, then the ratio's verdict
    (within ratio_aim; None where a screen's goal is its first frame instead,
    and the ratio stands in the line without one)."""
    result = {**size, "runs": runs, "screen_median_ms": round(screen_ms, 1), "commands_median_ms": round(commands_ms, 1),
              "ratio": round(screen_ms / commands_ms, 2) if commands_ms else None,
              **({"frame_floor_median_ms": round(floor_ms, 1)} if floor_ms is not None else {}),
              "load": " ".join(f"{x:.2f}" for x in os.getloadavg())}
    print(json.dumps(result), flush=True)
    if ratio_aim is not None:
        goal("screen ÷ its commands, medians", screen_ms / commands_ms if commands_ms else None, "<=", ratio_aim)
