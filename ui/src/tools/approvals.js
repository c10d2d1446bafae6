// The tool approval queue of one window: the request on the card, the ones
// behind it in arrival order, and the ids already answered or ended, which
// never come back on the card.
import { signal, batch } from "@preact/signals";

const EFFECTS = ["info", "read", "write", "web"];
const str = (v) => (typeof v === "string" ? v : "");

export function readRequest(raw) {
  if (!raw || typeof raw !== "object" || !str(raw.actionId)) return null;
  return {
    actionId: raw.actionId,
    tool: str(raw.tool),
    title: str(raw.title) || str(raw.tool),
    summary: str(raw.summary),
    arguments: str(raw.arguments),
    effect: EFFECTS.includes(raw.effect) ? raw.effect : "write",
    source: { kind: str(raw.source?.kind) || "built_in" },
    allowInConversation: raw.allowInConversation === true,
  };
}

// Tools of outside services carry the details away; the rest by effect.
export function effectNote(request, t) {
  const kind = request?.source?.kind;
  if (kind === "mcp" || kind === "open_api") return t.noteOutside;
  if (request?.effect === "write") return t.noteWrite;
  if (request?.effect === "read") return t.noteRead;
  return "";
}

export function noteLine(request, t) {
  const note = effectNote(request, t);
  return note ? `${note} ${t.nothingLeaves}` : t.nothingLeaves;
}

function isNotWaiting(error) {
  return !!error && typeof error === "object" && error.kind === "tool_refused" && error.code === "not_waiting";
}

// `call` sends a command; `texts()` gives the card's string table in the
// current language.
export function createToolApprovals(call, texts) {
  const current = signal(null);
  const waiting = signal([]);
  const busy = signal(false);
  const error = signal(null);
  const gone = signal(null);
  const finished = new Set();

  function show(request) {
    batch(() => {
      current.value = request;
      busy.value = false;
      error.value = null;
    });
  }

  function advance() {
    const shown = current.peek();
    if (shown) finished.add(shown.actionId);
    const [next, ...rest] = waiting.peek();
    batch(() => {
      waiting.value = rest;
      if (next) show(next);
      else {
        current.value = null;
        busy.value = false;
        error.value = null;
      }
    });
  }

  function requested(raw) {
    const request = readRequest(raw);
    if (!request) return;
    const id = request.actionId;
    if (finished.has(id) || current.peek()?.actionId === id || waiting.peek().some((r) => r.actionId === id)) return;
    if (!current.peek()) show(request);
    else waiting.value = [...waiting.peek(), request];
  }

  function ended(id) {
    if (!str(id)) return;
    finished.add(id);
    if (current.peek()?.actionId === id) advance();
    else if (waiting.peek().some((r) => r.actionId === id)) waiting.value = waiting.peek().filter((r) => r.actionId !== id);
  }

  // A reply stream's event; the others are not the card's.
  function onEvent(event) {
    if (!event || typeof event !== "object") return;
    if (event.type === "toolApproval") requested(event.request);
    else if (event.type === "toolEnded") ended(event.actionId);
  }

  async function answer(decision) {
    const request = current.peek();
    if (!request || busy.peek()) return;
    if (decision === "allow_in_conversation" && !request.allowInConversation) return;
    batch(() => {
      busy.value = true;
      error.value = null;
    });
    try {
      await call("tools_decide", { actionId: request.actionId, decision });
      gone.value = null;
      if (current.peek() === request) advance();
    } catch (failure) {
      if (isNotWaiting(failure)) {
        gone.value = texts().gone;
        if (current.peek() === request) advance();
      } else if (current.peek() === request) {
        batch(() => {
          error.value = texts().sendFailed;
          busy.value = false;
        });
      }
    }
  }

  // Notes worded in one language go when it changes.
  function clearNotes() {
    batch(() => {
      error.value = null;
      gone.value = null;
    });
  }

  return {
    current, waiting, busy, error, gone,
    onEvent, answer, clearNotes,
    dismissGone: () => { gone.value = null; },
  };
}
