// The bring sheet: pick the app, copy the prompt, paste its answer, then
// keep or drop each proposal. A generation counter drops a reading that
// comes back after the sheet was closed or reopened; accept-all runs the
// ticked cards one after another.
import { signal, batch } from "@preact/signals";
import { decisionText } from "./memory-rules.js";
import { APPS, COPIED_MS, validPaste, cardsFrom } from "./bring-rules.js";

export function createBringStore(client, {
  texts = () => ({}),
  memoryTexts = () => ({}),
  errorText = (e) => (typeof e === "string" ? e : e?.kind ?? "error"),
  loadHome = () => {},
  copy = async () => {},
} = {}) {
  const s = {
    sheet: signal({ state: "closed" }),
    app: signal(null), copyState: signal("idle"), reading: signal(false), acceptingAll: signal(false),
    APPS,
  };
  const t = () => texts();
  let gen = 0;
  let last = { app: null, text: "" };
  let copyTimer = null;
  const call = (cmd, args) => client.call(cmd, args);

  s.open = () => {
    ++gen;
    batch(() => {
      s.app.value = null;
      s.copyState.value = "idle";
      s.acceptingAll.value = false;
      s.sheet.value = { state: "pick" };
    });
  };
  s.close = () => {
    ++gen;
    if (copyTimer !== null) client.clearTimer(copyTimer);
    copyTimer = null;
    batch(() => {
      s.app.value = null;
      s.copyState.value = "idle";
      s.reading.value = false;
      s.acceptingAll.value = false;
      s.sheet.value = { state: "closed" };
    });
  };
  s.chooseApp = (app) => {
    if (APPS.includes(app) && s.sheet.peek().state === "pick") s.app.value = app;
  };
  s.copyPrompt = async () => {
    const g = gen;
    let ok = true;
    try {
      await copy(t().prompt);
    } catch {
      ok = false;
    }
    if (g !== gen) return ok;
    if (copyTimer !== null) client.clearTimer(copyTimer);
    copyTimer = null;
    s.copyState.value = ok ? "copied" : "failed";
    if (ok) {
      copyTimer = client.setTimer(() => {
        copyTimer = null;
        if (s.copyState.peek() === "copied") s.copyState.value = "idle";
      }, COPIED_MS);
    }
    return ok;
  };
  s.next = () => {
    if (s.sheet.peek().state !== "pick" || !s.app.peek()) return;
    s.sheet.value = { state: "paste", app: s.app.peek(), text: "", error: null };
  };
  s.setText = (text) => {
    const sh = s.sheet.peek();
    if (sh.state === "paste") s.sheet.value = { ...sh, text, error: null };
  };
  s.back = () => {
    if (s.sheet.peek().state !== "paste") return;
    s.sheet.value = { state: "pick" };
  };
  s.changeWords = () => {
    if (s.sheet.peek().state !== "review" || !last.app) return;
    ++gen;
    s.sheet.value = { state: "paste", app: last.app, text: last.text, error: null };
  };

  const readError = (e) => {
    const kind = e && typeof e === "object" ? e.kind : null;
    if (kind === "model_unavailable") return { text: t().needsModel, models: true };
    if (kind === "engine_crashed" || kind === "engine_failure") return { text: t().readStopped, stopped: true };
    return { text: errorText(e) };
  };

  s.read = async () => {
    const sh = s.sheet.peek();
    if (sh.state !== "paste" || s.reading.peek()) return;
    if (sh.text.trim() === "") {
      s.sheet.value = { ...sh, error: { text: t().emptyPaste } };
      return;
    }
    if (!validPaste(sh.text)) return;
    const g = ++gen;
    last = { app: sh.app, text: sh.text };
    s.reading.value = true;
    try {
      const preview = await call("chat_bring_memories", { text: sh.text, source: sh.app });
      const now = s.sheet.peek();
      if (g !== gen || now.state !== "paste" || now.app !== sh.app) return;
      s.sheet.value = {
        state: "review", app: sh.app, cards: cardsFrom(preview), conversation: !!preview?.conversation,
        skipped: Number(preview?.skippedLines) || 0, refused: Number(preview?.refusedLines) || 0, memoryInChats: preview?.memoryInChats !== false,
      };
    } catch (e) {
      const now = s.sheet.peek();
      if (g === gen && now.state === "paste") s.sheet.value = { ...now, error: readError(e) };
    } finally {
      if (g === gen) s.reading.value = false;
    }
  };

  // Cards.
  const card = (id) => (s.sheet.peek().cards ?? []).find((c) => c.candidateId === id);
  const update = (id, change) => {
    const sh = s.sheet.peek();
    if (sh.state !== "review") return;
    s.sheet.value = { ...sh, cards: sh.cards.map((c) => (c.candidateId === id ? { ...c, ...change } : c)) };
  };
  const remove = (id) => {
    const sh = s.sheet.peek();
    if (sh.state !== "review") return;
    const cards = sh.cards.filter((c) => c.candidateId !== id);
    if (!cards.length) s.close();
    else s.sheet.value = { ...sh, cards };
  };
  // Each step runs only while the sheet that asked for it is open.
  const step = async (id, states, run, onOk, onFail) => {
    const c = card(id);
    if (!c || !states.includes(c.state)) return false;
    const g = gen;
    update(id, { state: "saving", error: null });
    try {
      await run(c);
    } catch (e) {
      if (g === gen) onFail(c, e);
      return false;
    }
    if (g === gen) onOk(c);
    return true;
  };
  const saved = (text) => (c) => {
    update(c.candidateId, { state: "saved", error: null, ...(text ? { content: text(c) } : {}) });
    loadHome();
  };
  const saveFailed = (c) => update(c.candidateId, { state: "failed", error: "save_failed" });

  s.toggle = (id) => {
    const c = card(id);
    if (c && c.state !== "saving" && !s.acceptingAll.peek()) update(id, { ticked: !c.ticked });
  };
  s.accept = (id) => step(id, ["pending", "failed"],
    (c) => call("memory_decide_candidate", { candidateId: c.candidateId, decision: "accept", editedContent: null }), saved(), saveFailed);
  s.dismiss = (id) => step(id, ["pending", "failed"],
    (c) => call("memory_decide_candidate", { candidateId: c.candidateId, decision: "reject", editedContent: null }),
    (c) => remove(c.candidateId),
    (c, e) => update(c.candidateId, { state: "failed", error: decisionText(e, memoryTexts()) ?? errorText(e) }));
  s.keepNew = (id) => step(id, ["pending", "failed", "editing"],
    (c) => (c.knownMemoryId
      ? call("memory_keep_brought_version", { candidateId: c.candidateId, memoryId: c.knownMemoryId, editedContent: null })
      : call("memory_decide_candidate", { candidateId: c.candidateId, decision: "accept", editedContent: null })),
    saved(), saveFailed);
  s.keepTolvars = s.dismiss;
  s.edit = (id) => {
    const c = card(id);
    if (c && (c.state === "pending" || c.state === "failed")) update(id, { state: "editing", draft: c.content, error: null });
  };
  s.setDraft = (id, draft) => update(id, { draft });
  s.cancelEdit = (id) => update(id, { state: "pending", error: null });
  s.saveEdit = (id) => step(id, ["editing"],
    (c) => (c.knownRelation === "conflict" && c.knownMemoryId
      ? call("memory_keep_brought_version", { candidateId: c.candidateId, memoryId: c.knownMemoryId, editedContent: c.draft.trim() })
      : call("memory_decide_candidate", { candidateId: c.candidateId, decision: "edit", editedContent: c.draft.trim() })),
    saved((c) => c.draft.trim()),
    (c) => update(c.candidateId, { state: "editing", error: "save_failed" }));

  s.acceptAll = async () => {
    const sh = s.sheet.peek();
    if (sh.state !== "review" || s.acceptingAll.peek()) return;
    const g = gen;
    s.acceptingAll.value = true;
    try {
      for (const c of sh.cards.filter((x) => x.ticked && (x.state === "pending" || x.state === "failed"))) {
        if (g !== gen) return;
        await (c.knownRelation === "conflict" ? s.keepNew(c.candidateId) : s.accept(c.candidateId));
      }
    } finally {
      if (g === gen) s.acceptingAll.value = false;
    }
  };
  return s;
}
