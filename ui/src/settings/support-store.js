// The help section's support messages: the form, its review, sending
// through the app, and the outbox of messages that wait for a connection.
// Module-level, so a message being written survives leaving the section.
import { signal, batch, effect } from "@preact/signals";
import { fill } from "../strings/language.js";
import { intlLocale } from "../strings/formats.js";

// Where support lives: the build's own hosts (the app's deployment values).
export const SUPPORT_HOST = "support.tolvar.app";
export const SUPPORT_EMAIL = "support@tolvar.app";
export const EXAMPLE_EMAIL = "name@example.com";
export const MAX_MESSAGE = 5000;
export const MAX_EMAIL = 254;
export const TOPICS = ["problem", "question", "other"];
export const RETRY_MS = 120_000;
export const LIMIT_MS = 30_000;

export function emailOk(text) {
  const e = String(text ?? "").trim();
  if (e === "" || [...e].length > MAX_EMAIL || /\s/.test(e)) return false;
  const parts = e.split("@");
  if (parts.length !== 2 || parts[0] === "" || parts[1] === "") return false;
  return parts[1].includes(".");
}

// The message as kept: at most 5,000 code points, and whether it was cut.
export function cutMessage(text) {
  const points = [...String(text ?? "")];
  return points.length > MAX_MESSAGE ? { text: points.slice(0, MAX_MESSAGE).join(""), cut: true } : { text: String(text ?? ""), cut: false };
}

export function charactersLeft(text, lang = "en") {
  const n = Math.max(0, MAX_MESSAGE - [...String(text ?? "")].length);
  try { return new Intl.NumberFormat(intlLocale(lang)).format(n); } catch { return String(n); }
}

// The first failing field of a form, in the order the person reads them.
export function formProblem(form, t) {
  if (!emailOk(form.email)) return { field: "email", text: fill(t.emailError, { example: EXAMPLE_EMAIL }) };
  if (!TOPICS.includes(form.topic)) return { field: "topic", text: t.topicError };
  if (String(form.message ?? "").trim() === "") return { field: "message", text: t.messageError };
  return null;
}

const pad = (n) => String(n).padStart(2, "0");

// When an outbox row was made: "Today, 14:05" or "3 Mar, 14:05".
export function rowWhen(ms, nowMs, t, lang = "en") {
  const d = new Date(ms);
  const now = new Date(nowMs);
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (d.toDateString() === now.toDateString()) return fill(t.today, { time });
  let month;
  try { month = new Intl.DateTimeFormat(intlLocale(lang), { month: "short" }).format(d); } catch { month = String(d.getMonth() + 1); }
  return `${d.getDate()} ${month}, ${time}`;
}

export function rowWords(row, t) {
  const reason = typeof row.problemReason === "string" ? row.problemReason.trim() : "";
  if (row.problem === "rejected") return reason ? fill(t.rowRefused, { reason: reason.replace(/[.!?。]+$/u, "") }) : t.rowRefusedPlain;
  if (row.problem === "blocked") return t.rowBlocked;
  const waiting = row.problem === "busy" ? t.rowBusy : t.rowOffline;
  if ((row.problem === "busy" || row.problem === "offline") && row.attempts >= 3) return reason ? `${t.rowStill} ${reason}` : t.rowStill;
  return waiting;
}

const emptyForm = () => ({ email: "", topic: null, message: "", attach: false, anonymous: false });

function errorOf(error) {
  return error && typeof error === "object" ? error : { kind: null, message: typeof error === "string" ? error : null };
}

export function createSupportStore({ client, texts, copy = async () => {}, toast = () => {}, now = () => Date.now() }) {
  const t = texts;
  const s = {
    step: signal("form"),
    open: signal(false),
    form: signal(emptyForm()),
    showErrors: signal(false),
    formError: signal(null),
    cut: signal(false),
    diagnostics: signal(null),
    sent: signal(null),
    outbox: signal([]),
    current: signal(null),
    replacing: signal(null),
    flushing: signal(null),
    limited: signal(false),
    status: signal(null),
    reviewError: signal(null),
    savedText: signal(null),
    mailNote: signal(null),
  };

  async function readOutbox() {
    try {
      const rows = await client.call("support_pending");
      s.outbox.value = (Array.isArray(rows) ? rows : []).filter((r) => r && r.state === "queued");
    } catch { /* the last rows stay */ }
  }

  async function readLimit() {
    try {
      s.limited.value = (await client.call("support_limit")) != null;
    } catch { /* the last value stays */ }
    return s.limited.peek();
  }

  function edit(patch) {
    const next = { ...s.form.peek(), ...patch };
    if ("message" in patch) {
      const kept = cutMessage(patch.message);
      next.message = kept.text;
      s.cut.value = kept.cut || (s.cut.peek() && [...kept.text].length >= MAX_MESSAGE);
    }
    if (patch.anonymous === true) next.email = "";
    s.form.value = next;
    if (s.showErrors.peek()) s.formError.value = formProblem(withAnonymous(next), t);
    if (patch.attach === true && s.diagnostics.peek() === null) loadDiagnostics();
  }

  const withAnonymous = (f) => (f.anonymous ? { ...f, email: `anonymous@${SUPPORT_HOST}` } : f);

  async function loadDiagnostics() {
    try {
      const text = await client.call("support_diagnostics");
      s.diagnostics.value = typeof text === "string" ? text : "";
      return true;
    } catch {
      return false;
    }
  }

  function openForm() {
    batch(() => {
      if (s.step.peek() !== "form") reset();
      s.open.value = true;
    });
  }

  function closeForm() {
    batch(() => {
      if (s.step.peek() === "form" || s.step.peek() === "review") reset();
      s.open.value = false;
    });
  }

  function reset() {
    batch(() => {
      s.step.value = "form";
      s.form.value = emptyForm();
      s.showErrors.value = false;
      s.formError.value = null;
      s.cut.value = false;
      s.current.value = null;
      s.replacing.value = null;
      s.reviewError.value = null;
      s.savedText.value = null;
      s.sent.value = null;
    });
  }

  // Review: the checks, the hourly limit, then the diagnostics if asked for.
  async function review() {
    s.showErrors.value = true;
    const form = withAnonymous(s.form.peek());
    const problem = formProblem(form, t);
    s.formError.value = problem;
    if (problem) return false;
    if (s.limited.peek() && (await readLimit())) {
      s.formError.value = { field: null, text: fill(t.limit, { email: SUPPORT_EMAIL }) };
      return false;
    }
    if (form.attach && s.diagnostics.peek() === null && !(await loadDiagnostics())) {
      s.formError.value = { field: null, text: fill(t.notSent, { email: SUPPORT_EMAIL }) };
      return false;
    }
    batch(() => {
      s.form.value = form;
      s.reviewError.value = null;
      s.current.value = null;
      s.step.value = "review";
    });
    return true;
  }

  function goBack() {
    batch(() => {
      const row = s.current.peek();
      if (row && (row.problem === "rejected" || row.problem === "offline")) s.replacing.value = row.id;
      s.current.value = null;
      s.reviewError.value = null;
      s.step.value = "form";
    });
  }

  async function discardReplaced(row) {
    const old = s.replacing.peek();
    if (old && old !== row.id) {
      try { await client.call("support_discard", { id: old }); } catch { /* it stays in the outbox */ }
    }
    s.replacing.value = null;
  }

  async function send() {
    const form = s.form.peek();
    s.step.value = "sending";
    s.reviewError.value = null;
    let row;
    try {
      row = await client.call("support_submit", {
        email: form.email.trim(), topic: form.topic, message: form.message, attachDiagnostics: form.attach,
        diagnostics: form.attach ? s.diagnostics.peek() : null,
      });
    } catch (raw) {
      const error = errorOf(raw);
      const reason = typeof error.reason === "string" ? error.reason : null;
      if (error.kind === "invalid_setting" && error.key === "support.email") {
        batch(() => { s.step.value = "form"; s.showErrors.value = true; s.formError.value = { field: "email", text: reason ?? fill(t.emailError, { example: EXAMPLE_EMAIL }) }; });
      } else if (error.kind === "invalid_setting" && error.key === "support.message") {
        batch(() => { s.step.value = "form"; s.showErrors.value = true; s.formError.value = { field: "message", text: reason ?? t.messageError }; });
      } else if (error.kind === "invalid_setting" && error.key === "support.rate") {
        batch(() => { s.limited.value = true; s.step.value = "form"; s.formError.value = { field: null, text: fill(t.limit, { email: SUPPORT_EMAIL }) }; });
      } else if (error.kind === "invalid_setting" && error.key === "support.diagnostics") {
        await loadDiagnostics();
        batch(() => { s.step.value = "review"; s.reviewError.value = t.diagnosticsChanged; });
      } else if (error.kind === "invalid_setting" && reason) {
        batch(() => { s.step.value = "review"; s.reviewError.value = reason; });
      } else if (error.kind === "write_blocked") {
        batch(() => { s.step.value = "review"; s.reviewError.value = fill(t.notStored, { reason: reason ?? error.message ?? "" }).trim(); });
      } else {
        batch(() => { s.step.value = "review"; s.reviewError.value = fill(t.notSent, { email: SUPPORT_EMAIL }); });
      }
      return;
    }
    if (!row || typeof row !== "object") {
      batch(() => { s.step.value = "review"; s.reviewError.value = fill(t.notSent, { email: SUPPORT_EMAIL }); });
      return;
    }
    await discardReplaced(row);
    batch(() => {
      if (row.state === "sent") {
        s.sent.value = { ref: row.ticketRef ?? null, email: form.email.trim() };
        s.step.value = "sent";
      } else if (row.problem === "rejected") {
        const reason = typeof row.problemReason === "string" && row.problemReason.trim() ? row.problemReason.trim().replace(/[.!?]+$/, "") : null;
        s.current.value = row;
        s.reviewError.value = reason ? fill(t.refused, { reason, email: SUPPORT_EMAIL }) : fill(t.refusedPlain, { email: SUPPORT_EMAIL });
        s.step.value = "review";
      } else if (row.problem === "blocked" || row.problem === "busy") {
        s.current.value = row;
        s.savedText.value = row.problem === "blocked" ? t.blocked : t.busy;
        s.step.value = "saved";
      } else {
        s.current.value = row;
        s.reviewError.value = t.offline;
        s.step.value = "review";
      }
    });
    await Promise.all([readOutbox(), readLimit()]);
  }

  async function done() {
    const row = s.current.peek();
    if (row && row.problem === "rejected") {
      try { await client.call("support_discard", { id: row.id }); } catch { /* it stays in the outbox */ }
    }
    reset();
    s.open.value = false;
    await readOutbox();
  }

  // Tries the outbox (or one row); a toast for each row that went.
  async function flush(id = null) {
    if (s.flushing.peek()) return;
    s.flushing.value = id ?? "all";
    const before = new Map(s.outbox.peek().map((r) => [r.id, r]));
    let rows = null;
    try {
      rows = await client.call("support_flush", id ? { id } : {});
    } catch { /* said below */ }
    s.flushing.value = null;
    if (!Array.isArray(rows)) {
      if (before.size) s.status.value = t.stillOffline;
      return;
    }
    const went = rows.filter((r) => r && r.state === "sent" && before.has(r.id));
    went.forEach((r, i) => toast(r.ticketRef ? fill(t.toastRef, { ref: r.ticketRef }) : t.toastNoRef, i));
    const waiting = rows.filter((r) => r && r.state === "queued");
    s.outbox.value = waiting;
    if (went.length) s.status.value = t.flushSent;
    else if (waiting.some((r) => r.problem === "offline" || r.problem == null)) s.status.value = t.stillOffline;
  }

  async function editRow(row) {
    let draft = null;
    try { draft = await client.call("support_draft", { id: row.id }); } catch { /* nothing to load */ }
    if (!draft) return false;
    batch(() => {
      reset();
      s.form.value = { email: draft.email ?? "", topic: TOPICS.includes(draft.topic) ? draft.topic : null, message: cutMessage(draft.message ?? "").text, attach: !!draft.attachDiagnostics, anonymous: false };
      s.replacing.value = row.id;
      s.open.value = true;
    });
    return true;
  }

  async function discardRow(id) {
    try {
      await client.call("support_discard", { id });
    } catch {
      return false;
    }
    if (s.replacing.peek() === id) s.replacing.value = null;
    await readOutbox();
    s.status.value = t.discarded;
    return true;
  }

  async function mailInstead() {
    const form = s.form.peek();
    const topic = TOPICS.includes(form.topic) ? form.topic : "problem";
    let made;
    try {
      made = await client.call("support_mail_fallback", { subject: `Tolvar support: ${topic}`, message: form.message });
    } catch {
      s.mailNote.value = fill(t.mailFailed, { email: SUPPORT_EMAIL });
      return;
    }
    let copied = true;
    try { await copy(made.copied); } catch { copied = false; }
    let opened = false;
    try { opened = (await client.call("support_open_mailto", { mailto: made.mailto })) === true; } catch { opened = false; }
    s.mailNote.value = !opened ? fill(t.mailFailed, { email: SUPPORT_EMAIL }) : copied ? t.mailCopied : t.mailCopyFailed;
  }

  // The outbox for the whole run: now, when the page goes online, when
  // "Block all connections" is switched off, and every two minutes.
  function watch(win = globalThis.window, setTimer = setTimeout, clearTimer = clearTimeout, blockAll = null) {
    let timer = null;
    let live = true;
    const round = async () => {
      await readOutbox();
      if (s.outbox.peek().length) await flush();
      // Re-armed always: a row queued later is tried within the same two minutes.
      if (live) timer = setTimer(round, RETRY_MS);
    };
    const online = () => { clearTimer(timer); round(); };
    win?.addEventListener?.("online", online);
    let blocked = blockAll?.peek() === true;
    const stopBlock = blockAll ? effect(() => {
      const now = blockAll.value === true;
      if (blocked && !now) online();
      blocked = now;
    }) : () => {};
    round();
    readLimit();
    return () => {
      live = false;
      stopBlock();
      clearTimer(timer);
      win?.removeEventListener?.("online", online);
    };
  }

  return { ...s, readOutbox, readLimit, edit, openForm, closeForm, review, goBack, send, done, flush, editRow, discardRow, mailInstead, watch, reset, loadDiagnostics };
}
