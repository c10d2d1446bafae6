"""What the screen-opening benchmarks share: a command through the page's
bridge, and the app brought up past the terms and onboarding gates on the
chat screen."""
import os
import time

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
