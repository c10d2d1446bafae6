// The consent state: the question on screen, the ones waiting behind it,
// the edit of a web question and the answer sent back. Shared by the
// dialog, the network screen (which reloads on each answer) and the chat
// views (which mark replies that waited for a yes).
import { signal, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import { utf8Length } from "./format.js";

const WEB = ["web_search", "page_fetch"];
const THREADED = ["internet_search", "web_search", "cloud_provider"];
const GONE_KINDS = ["unknown_consent_request", "consent_expired", "consent_declined"];

export const isWeb = (q) => WEB.includes(q?.purpose);

function hostOf(text, fallback) {
  try {
    return new URL(String(text).trim()).hostname || fallback;
  } catch {
    return fallback;
  }
}

// The host a question goes to as shown: a page fetch goes where its address says.
export function destination(question, text) {
  return question?.purpose === "page_fetch" ? hostOf(text, question.host) : question?.host ?? "";
}

// The line under the text box: what the request weighs in UTF-8 bytes, and
// for a model download the size of the file it starts, when known.
export function sizeLine(question, shown, t, downloadSize = null) {
  const n = utf8Length(shown);
  if (question.purpose === "model_download") {
    const line = fill(n === 1 ? t.requestOne : t.requestMany, { n });
    return downloadSize ? line + fill(t.downloadSize, { size: downloadSize }) : line;
  }
  return fill(n === 1 ? t.sendOne : t.sendMany, { n });
}

// Allow buttons wait for words when the person is editing.
export const blankEdit = (s) => s.editing.value && s.edited.value.trim() === "";

export function createConsentStore(client, texts) {
  const s = {
    current: signal(null),
    queue: signal([]),
    editing: signal(false),
    edited: signal(""),
    busy: signal(false),
    error: signal(null),
    preview: signal(null),
    autoAllow: signal(null),
    gone: signal(null),
    answered: signal(0),
    threadCounts: signal({}),
    // Whether the app has taken this page's subscription.
    listening: signal(false),
    // Replies that waited for a yes while they were written, by message id.
    asked: signal(new Set()),
  };
  const handled = new Set();
  const seenPerThread = new Map();
  let previewSeq = 0;

  const shownText = () => (s.editing.peek() ? s.edited.peek() : s.current.peek()?.exactText ?? "").trim();

  s.refreshPreview = async () => {
    const q = s.current.peek();
    if (!isWeb(q)) return;
    const text = shownText();
    const seq = ++previewSeq;
    if (!text) {
      s.preview.value = null;
      return;
    }
    try {
      const reply = await client.call("web_consent_preview", { purpose: q.purpose, text });
      if (seq === previewSeq) s.preview.value = reply ?? null;
    } catch {
      if (seq === previewSeq) s.preview.value = null;
    }
  };

  function show(q) {
    batch(() => {
      const note = s.autoAllow.peek();
      if (note && !(note.purpose === q.purpose && note.host === q.host && note.text === q.exactText)) s.autoAllow.value = null;
      s.current.value = q;
      s.edited.value = q.exactText ?? "";
      s.editing.value = q.purpose === "page_fetch" && String(q.exactText ?? "").trim() === "";
      s.error.value = null;
      s.preview.value = null;
      s.busy.value = false;
    });
    s.refreshPreview();
  }

  function next() {
    const q = s.current.peek();
    if (q) handled.add(q.requestId);
    previewSeq += 1;
    batch(() => {
      s.answered.value += 1;
      s.preview.value = null;
      const [first, ...rest] = s.queue.peek();
      s.queue.value = rest;
      if (first) show(first);
      else {
        s.current.value = null;
        s.editing.value = false;
        s.edited.value = "";
        s.busy.value = false;
        s.error.value = null;
      }
    });
  }

  function count(q) {
    if (!THREADED.includes(q.purpose) || !q.threadId) return;
    const seen = seenPerThread.get(q.threadId) ?? new Set();
    if (seen.has(q.requestId)) return;
    seen.add(q.requestId);
    seenPerThread.set(q.threadId, seen);
    s.threadCounts.value = { ...s.threadCounts.peek(), [q.threadId]: seen.size };
  }

  s.markAsked = (messageId) => {
    if (!messageId || s.asked.peek().has(messageId)) return;
    s.asked.value = new Set([...s.asked.peek(), messageId]);
  };

  // Answered in another window or run out of time: no longer shown here.
  function settle(requestId) {
    handled.add(requestId);
    if (s.current.peek()?.requestId === requestId) next();
    else s.queue.value = s.queue.peek().filter((w) => w.requestId !== requestId);
  }

  s.receive = (q) => {
    if (!q || typeof q.requestId !== "string") return;
    if (q.settled === true) {
      settle(q.requestId);
      return;
    }
    count(q);
    if (handled.has(q.requestId) || s.current.peek()?.requestId === q.requestId || s.queue.peek().some((w) => w.requestId === q.requestId)) return;
    const note = s.autoAllow.peek();
    if (!s.current.peek() && note && note.purpose === q.purpose && note.host === q.host && note.text === q.exactText) {
      s.autoAllow.value = null;
      show(q);
      s.answer("allow_once");
      return;
    }
    if (!s.current.peek()) show(q);
    else s.queue.value = [...s.queue.peek(), q];
  };

  // The answered question leaves the screen. Its settled event may have come
  // before the answer's reply and put the next question up meanwhile: that
  // one stays.
  function answered(requestId) {
    if (s.current.peek()?.requestId === requestId) next();
    else handled.add(requestId);
  }

  async function send(args, onError = () => {}) {
    try {
      await client.call("network_consent_answer", args);
      s.gone.value = null;
      answered(args.requestId);
    } catch (error) {
      onError();
      if (error && typeof error === "object" && GONE_KINDS.includes(error.kind)) {
        s.gone.value = texts().gone;
        answered(args.requestId);
      } else {
        batch(() => {
          s.error.value = texts().sendFailed;
          s.busy.value = false;
        });
      }
    }
  }

  s.answer = async (decision) => {
    const q = s.current.peek();
    if (!q || s.busy.peek()) return;
    const editing = s.editing.peek();
    if (editing && s.edited.peek().trim() === "" && decision !== "deny") return;
    batch(() => {
      s.busy.value = true;
      s.error.value = null;
    });
    const args = { requestId: q.requestId, decision };
    if (decision !== "deny" && editing && s.edited.peek() !== q.exactText) args.text = s.edited.peek();
    await send(args);
  };

  s.startEditing = () => {
    if (!s.current.peek()?.editable) return;
    s.editing.value = true;
    s.refreshPreview();
  };

  s.edit = (text) => {
    s.edited.value = text;
    s.refreshPreview();
  };

  s.webAnswer = async () => {
    const q = s.current.peek();
    if (!q || s.busy.peek()) return;
    const text = shownText();
    if (!text) return;
    batch(() => {
      s.busy.value = true;
      s.error.value = null;
    });
    let preview;
    try {
      preview = await client.call("web_consent_preview", { purpose: q.purpose, text });
    } catch {
      batch(() => {
        s.error.value = texts().sendFailed;
        s.busy.value = false;
      });
      return;
    }
    s.preview.value = preview;
    if (preview?.blocked) {
      s.busy.value = false;
      return;
    }
    const sent = String(preview?.text ?? text);
    if (s.editing.peek()) s.edited.value = sent;
    const where = destination(q, sent);
    if (sent === q.exactText && where === q.host) {
      s.busy.value = false;
      await s.answer("allow_once");
      return;
    }
    s.autoAllow.value = { purpose: q.purpose, host: where, text: sent };
    await send({ requestId: q.requestId, decision: "edit", text: sent }, () => {
      s.autoAllow.value = null;
    });
  };

  s.dismissGone = () => {
    s.gone.value = null;
  };

  s.clearNotices = () => {
    batch(() => {
      s.gone.value = null;
      s.error.value = null;
    });
  };

  // One subscription per page; a failing call is ignored.
  let subscribed = false;
  s.subscribe = () => {
    if (subscribed) return;
    subscribed = true;
    const channel = client.consentChannel();
    channel.onmessage = (q) => s.receive(q);
    Promise.resolve(client.call("network_consent_events", { onEvent: channel, settled: true })).then(
      () => {
        s.listening.value = true;
      },
      () => {
        subscribed = false;
      },
    );
  };

  return s;
}
