// What the chat proposes to remember from the person's messages, and the
// promises it noticed in them: the merge rules, the sentences, and the
// store of the open thread's proposals, suggestions and notes. Every
// operation starts only from the states it names, so a second click or a
// late answer changes nothing it should not.
import { signal, batch } from "@preact/signals";
import { errorText, isErrorObject, limitSentence } from "../ipc/errors.js";
import { validMemoryText, decisionText } from "../memory/memory-rules.js";
import { recordErrorText } from "../ledger/ledger-store.js";
import { memoryText } from "../strings/tables/memory.js";
import { chatSettingsText } from "../strings/tables/chat-settings.js";
import { currentLanguage, fill } from "../strings/language.js";
import { intlLocale } from "../strings/formats.js";

const str = (v) => (typeof v === "string" ? v : "");
const KEPT_PROPOSAL = new Set(["remembered", "saved", "undoing", "saving", "editing"]);
const KEPT_SUGGESTION = new Set(["added", "saving", "editing"]);

// One proposal as the app sent it, members defaulted.
function proposalOf(p) {
  const conflict = p.conflict && typeof p.conflict === "object" && str(p.conflict.memoryId)
    ? { memoryId: p.conflict.memoryId, text: str(p.conflict.text) } : null;
  return {
    candidateId: p.candidateId,
    userMessageId: str(p.userMessageId),
    content: str(p.content),
    kind: str(p.kind) || "sourced_fact",
    memoryId: str(p.memoryId) || null,
    requested: p.requested === true,
    sensitive: p.sensitive === true,
    askFirst: p.askFirst === true,
    conflict,
    state: str(p.memoryId) ? "saved" : "pending",
    error: null,
    draft: str(p.content),
    already: p.already === true,
    replaced: p.replaced === true,
    endDate: null,
  };
}

const listOf = (incoming) => (Array.isArray(incoming) ? incoming : []).filter((p) => p && typeof p === "object");

// The list after proposals for one message arrived: others' stay; of this
// message the ones still proposed or already acted on stay, the new ones
// join. `noteGoes` tells whether the app saved one of them.
export function mergeProposals(list, userMessageId, incoming) {
  const fresh = listOf(incoming).filter((p) => str(p.candidateId));
  const ids = new Set(fresh.map((p) => p.candidateId));
  const kept = list.filter((p) => p.userMessageId !== userMessageId || ids.has(p.candidateId) || KEPT_PROPOSAL.has(p.state));
  const known = new Set(kept.map((p) => p.candidateId));
  const added = [];
  for (const p of fresh) {
    if (known.has(p.candidateId)) continue;
    known.add(p.candidateId);
    added.push({ ...proposalOf(p), userMessageId });
  }
  return { list: [...kept, ...added], noteGoes: fresh.some((p) => str(p.memoryId)) };
}

function suggestionOf(s, userMessageId) {
  const values = { what: str(s.what), toWhom: str(s.toWhom), dueDate: str(s.dueDate) };
  return {
    suggestionId: s.suggestionId, userMessageId, sentence: str(s.sentence), ...values,
    state: "pending", error: null, draft: { ...values }, saveFrom: null,
  };
}

// As for proposals; `anyNew` tells whether one was not known yet.
export function mergeSuggestions(list, userMessageId, incoming) {
  const fresh = listOf(incoming).filter((s) => str(s.suggestionId));
  const ids = new Set(fresh.map((s) => s.suggestionId));
  const kept = list.filter((s) => s.userMessageId !== userMessageId || ids.has(s.suggestionId) || KEPT_SUGGESTION.has(s.state));
  const known = new Set(kept.map((s) => s.suggestionId));
  const added = [];
  for (const s of fresh) {
    if (known.has(s.suggestionId)) continue;
    known.add(s.suggestionId);
    added.push(suggestionOf(s, userMessageId));
  }
  return { list: [...kept, ...added], anyNew: added.length > 0 };
}

// A photo's one proposal joins its message's others, none of which it replaces.
export function joinPhotoProposal(proposals, suggestions, userMessageId, answer) {
  if (answer?.proposal === "person") {
    if (!str(answer.candidateId) || proposals.some((p) => p.candidateId === answer.candidateId)) return null;
    return { proposals: [...proposals, { ...proposalOf(answer), userMessageId }], suggestions };
  }
  if (!str(answer?.suggestionId) || suggestions.some((x) => x.suggestionId === answer.suggestionId)) return null;
  return { proposals, suggestions: [...suggestions, suggestionOf(answer, userMessageId)] };
}

// The note a photo's refusal leaves under its message; none for the others.
export function photoRefusalText(error, t) {
  if (error?.kind === "no_name") return t.photoNoName;
  if (error?.kind === "no_amount_or_date") return t.photoNoAmount;
  // A kind this computer cannot read, named as attaching the picture names it.
  if (error?.kind === "unreadable_kind" && str(error.format)) return fill(chatSettingsText.composer.kindUnreadable, { kind: error.format });
  // The text reader's own refusals, in the words every other door says them.
  return limitSentence(error);
}

// A thread's fetched list, merged message by message in its order.
function mergeAll(list, entries, merge) {
  const byMessage = new Map();
  for (const e of listOf(entries)) {
    const id = str(e.userMessageId);
    if (!id) continue;
    if (!byMessage.has(id)) byMessage.set(id, []);
    byMessage.get(id).push(e);
  }
  let out = list;
  for (const [id, group] of byMessage) out = merge(out, id, group).list;
  return out;
}

// The note under a message the app did not save from; `t` is the table.
export function notSavedText(reason, detail, t) {
  switch (reason) {
    case "secret": return t.notSavedSecret;
    case "too_long": return t.notSavedTooLong;
    case "private": return t.notSavedPrivate;
    case "off": return t.notSavedOff;
    case "unclear":
    case "empty": return t.notSavedUnclear + t.notSavedExample;
    default: {
      const why = str(detail).trim();
      if (!why) return t.notSavedWrite;
      return fill(t.notSavedWriteReason, { reason: /[.!?]$/.test(why) ? why : why + "." });
    }
  }
}

// A refused decision on a proposal as one sentence, as the Memory screen says it.
export const decisionErrorText = (error) => decisionText(error, memoryText) ?? errorText(error);

// A refused commitment save from the form, as the Reminders screen says it.
export const commitmentErrorText = (error) => (isErrorObject(error) ? recordErrorText(error) : errorText(error));

// "Due 31 Feb": the written day and month, checked only for their ranges, so
// a day the month lacks still reads as written, in the language's order.
export function dueText(date, t, lang = currentLanguage()) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(str(date));
  const month = m ? Number(m[2]) : 0;
  const day = m ? Number(m[3]) : 0;
  if (!m || month < 1 || month > 12 || day < 1 || day > 31) return t.noDate;
  const parts = new Intl.DateTimeFormat(intlLocale(lang), { day: "numeric", month: "short", timeZone: "UTC" }).formatToParts(Date.UTC(2000, month - 1, 1));
  const digits = new Intl.NumberFormat(intlLocale(lang), { useGrouping: false });
  return fill(t.dueOn, { date: parts.map((p) => (p.type === "day" ? digits.format(day) : p.value)).join("") });
}

export function toWhomText(toWhom, t) {
  const who = str(toWhom).trim();
  if (!who) return t.toNotFound;
  return who === "me" ? t.toMe : `${t.to} ${who}`;
}

export const summaryText = (s, t) => [s.what, toWhomText(s.toWhom, t), dueText(s.dueDate, t)].join(" · ");

// The first field the form still needs, in the form's order, or null.
export function missingField(draft) {
  for (const f of ["what", "toWhom", "dueDate"]) if (!str(draft?.[f]).trim()) return f;
  return null;
}

// deps: texts() (the proposals table), now(), uuid(), focusMessage(id).
export function createProposalStore(client, deps = {}) {
  const texts = deps.texts;
  const now = deps.now ?? (() => Date.now());
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  const focusMessage = deps.focusMessage ?? (() => {});
  const call = (name, args) => client.call(name, args);

  const s = {
    threadId: signal(null),
    proposals: signal([]),
    suggestions: signal([]),
    notes: signal(new Map()),
    busyMessage: signal(null),
    commitmentNotice: signal(""),
  };
  let generation = 0;

  const here = (gen) => gen === generation;
  const findP = (id) => s.proposals.peek().find((p) => p.candidateId === id) ?? null;
  const findS = (id) => s.suggestions.peek().find((x) => x.suggestionId === id) ?? null;
  const patchP = (id, patch) => {
    s.proposals.value = s.proposals.peek().map((p) => (p.candidateId === id ? { ...p, ...patch } : p));
  };
  const dropP = (id) => { s.proposals.value = s.proposals.peek().filter((p) => p.candidateId !== id); };
  const patchS = (id, patch) => {
    s.suggestions.value = s.suggestions.peek().map((x) => (x.suggestionId === id ? { ...x, ...patch } : x));
  };
  const setNote = (messageId, text) => {
    const notes = new Map(s.notes.peek());
    if (text) notes.set(messageId, text);
    else notes.delete(messageId);
    s.notes.value = notes;
  };

  function takeProposals(userMessageId, incoming) {
    const { list, noteGoes } = mergeProposals(s.proposals.peek(), userMessageId, incoming);
    batch(() => {
      s.proposals.value = list;
      if (noteGoes) setNote(userMessageId, null);
    });
  }

  // The three reply events; others are not ours.
  function onEvent(event) {
    const id = str(event?.userMessageId);
    if (!id) return;
    if (event.type === "proposals") takeProposals(id, event.proposals);
    else if (event.type === "rememberNotSaved") setNote(id, notSavedText(event.reason, event.detail, texts()));
    else if (event.type === "commitmentSuggestions") {
      const { list, anyNew } = mergeSuggestions(s.suggestions.peek(), id, event.suggestions);
      batch(() => {
        s.suggestions.value = list;
        if (anyNew) s.commitmentNotice.value = texts().foundPromise;
      });
    }
  }

  // The answer of one photo sent with a message: a person joins its memory
  // proposals, a promise its commitment suggestions.
  function takePhoto(userMessageId, answer) {
    const joined = joinPhotoProposal(s.proposals.peek(), s.suggestions.peek(), userMessageId, answer);
    if (!joined) return;
    batch(() => {
      const promise = joined.suggestions !== s.suggestions.peek();
      s.proposals.value = joined.proposals;
      s.suggestions.value = joined.suggestions;
      if (promise) s.commitmentNotice.value = texts().foundPromise;
    });
  }

  function photoRefused(userMessageId, error) {
    const text = photoRefusalText(error, texts());
    if (text) setNote(userMessageId, text);
  }

  // Both lists and the notes start again for the thread; its waiting
  // proposals and suggestions are read back, and a failure stays silent.
  async function openThread(threadId) {
    const gen = ++generation;
    batch(() => {
      s.threadId.value = threadId;
      s.proposals.value = [];
      s.suggestions.value = [];
      s.notes.value = new Map();
      s.busyMessage.value = null;
      s.commitmentNotice.value = "";
    });
    if (!threadId) return;
    const [proposals, suggestions] = await Promise.allSettled([
      call("chat_proposals", { threadId }), call("chat_commitment_suggestions", { threadId }),
    ]);
    if (!here(gen)) return;
    batch(() => {
      if (proposals.status === "fulfilled") s.proposals.value = mergeAll(s.proposals.peek(), proposals.value, mergeProposals);
      if (suggestions.status === "fulfilled") s.suggestions.value = mergeAll(s.suggestions.peek(), suggestions.value, mergeSuggestions);
    });
  }

  async function rememberMessage(messageId) {
    if (s.busyMessage.peek() !== null) return false;
    const gen = generation;
    batch(() => {
      s.busyMessage.value = messageId;
      setNote(messageId, null);
    });
    try {
      const found = await call("chat_remember_message", { messageId });
      if (!here(gen)) return false;
      const list = listOf(found);
      batch(() => {
        takeProposals(messageId, list);
        if (!list.length) setNote(messageId, texts().nothingNew);
      });
      return true;
    } catch (error) {
      if (here(gen)) setNote(messageId, errorText(error));
      return false;
    } finally {
      if (here(gen)) s.busyMessage.value = null;
    }
  }

  // ----- proposals -----

  async function run(id, from, to, work, onError, fromEdit = false) {
    const p = findP(id);
    if (!p || !from.includes(p.state)) return false;
    const gen = generation;
    patchP(id, { state: to, error: null, fromEdit });
    try {
      const answer = await work(p);
      if (here(gen) && findP(id)) return answer ?? true;
    } catch (error) {
      if (here(gen) && findP(id)) patchP(id, onError(error, p));
    }
    return false;
  }

  const failed = (error) => ({ state: "failed", error: decisionErrorText(error) });

  function accept(id, keepBoth = false) {
    return run(id, ["pending", "failed"], "saving", async () => {
      const r = await call("memory_accept_candidate", keepBoth ? { candidateId: id, keepBoth: true } : { candidateId: id });
      const memoryId = str(r?.memoryId) || null;
      if (r?.already) patchP(id, { state: "saved", memoryId, already: true });
      else if (r?.replaced) patchP(id, { state: "saved", memoryId, replaced: true });
      else patchP(id, { state: "remembered", memoryId });
    }, failed);
  }

  function dismiss(id) {
    return run(id, ["pending", "failed"], "saving", async () => {
      await call("memory_decide_candidate", { candidateId: id, decision: "reject", editedContent: null });
      dropP(id);
    }, failed);
  }

  function replace(id) {
    return run(id, ["pending", "failed"], "saving", async (p) => {
      const args = { candidateId: id, memoryId: p.conflict?.memoryId ?? "", editedContent: null };
      if (p.endDate) args.endedAt = `${p.endDate}T00:00:00.000Z`;
      await call("memory_keep_brought_version", args);
      patchP(id, { state: "remembered" });
    }, (error) => (isErrorObject(error) && error.kind === "invalid_due_date"
      ? { state: "failed", error: texts().notSavedWrite } : failed(error)));
  }

  const setEndDate = (id, date) => { if (findP(id)) patchP(id, { endDate: date || null }); };

  function edit(id) {
    const p = findP(id);
    if (!p || !["pending", "failed", "saved"].includes(p.state)) return;
    patchP(id, { state: "editing", draft: p.content, error: null });
  }

  function typeDraft(id, text) {
    const p = findP(id);
    if (p?.state === "editing") patchP(id, { draft: text, error: null });
  }

  function cancelEdit(id) {
    const p = findP(id);
    if (p?.state === "editing") patchP(id, { state: p.memoryId ? "saved" : "pending", draft: p.content, error: null });
  }

  function saveEdit(id) {
    const p = findP(id);
    if (!p || p.state !== "editing" || !validMemoryText(p.draft)) return Promise.resolve(false);
    const text = p.draft.trim();
    const back = (error) => ({ state: "editing", error: decisionErrorText(error) });
    return run(id, ["editing"], "saving", async () => {
      if (p.already && p.memoryId) {
        const r = await call("memory_keep_edited_version", { memoryId: p.memoryId, content: text, requestId: uuid() });
        if (r?.already) patchP(id, { state: "saved", already: true });
        else patchP(id, { state: "saved", memoryId: str(r?.memoryId) || p.memoryId, replaced: true, content: text, draft: text });
      } else if (p.memoryId) {
        await call("memory_correct", {
          memoryId: p.memoryId, content: text, kind: p.kind, effectiveFrom: new Date(now()).toISOString(), reason: null, requestId: uuid(),
        });
        patchP(id, { state: "saved", content: text, draft: text });
      } else {
        // The decision answers the new version's id, not a memory's.
        await call("memory_decide_candidate", { candidateId: id, decision: "edit", editedContent: text });
        patchP(id, { state: "remembered", content: text, draft: text });
      }
    }, back, true);
  }

  function undo(id) {
    const p = findP(id);
    if (!p || p.state !== "saved" || !p.memoryId) return Promise.resolve(false);
    return run(id, ["saved"], "undoing", async () => {
      if (p.replaced) {
        await call("memory_undo_replacement", { memoryId: p.memoryId });
        dropP(id);
      } else {
        await call("memory_forget", { entityKind: "memory", entityId: p.memoryId });
        batch(() => {
          dropP(id);
          setNote(p.userMessageId, texts().removed);
        });
      }
    }, (error) => ({ state: "saved", error: errorText(error) }));
  }

  // ----- commitment suggestions -----

  async function approveWith(id, from, saveFrom, onError) {
    const x = findS(id);
    if (!x || !from.includes(x.state)) return false;
    const gen = generation;
    const values = { what: x.draft.what.trim(), toWhom: x.draft.toWhom.trim(), dueDate: x.draft.dueDate.trim() };
    patchS(id, { state: "saving", saveFrom, error: null });
    try {
      await call("chat_commitment_approve", { suggestionId: id, ...values });
      if (here(gen)) patchS(id, { state: "added", ...values });
      return true;
    } catch (error) {
      if (here(gen)) patchS(id, onError(error));
      return false;
    }
  }

  function approve(id) {
    const x = findS(id);
    if (!x || !["pending", "failed"].includes(x.state)) return Promise.resolve(false);
    if (!x.draft.toWhom.trim() || !x.draft.dueDate.trim()) {
      patchS(id, { state: "editing", error: null });
      return Promise.resolve(false);
    }
    return approveWith(id, ["pending", "failed"], "card", (error) => ({ state: "failed", error: errorText(error) }));
  }

  function editSuggestion(id) {
    const x = findS(id);
    if (!x || !["pending", "failed"].includes(x.state)) return;
    patchS(id, { state: "editing", error: null, draft: { what: x.what, toWhom: x.toWhom, dueDate: x.dueDate } });
  }

  function typeField(id, field, value) {
    const x = findS(id);
    if (x?.state === "editing" && ["what", "toWhom", "dueDate"].includes(field)) patchS(id, { draft: { ...x.draft, [field]: value }, error: null });
  }

  function cancelSuggestion(id) {
    if (findS(id)?.state === "editing") patchS(id, { state: "pending", error: null });
  }

  function saveForm(id) {
    const x = findS(id);
    if (!x || x.state !== "editing") return Promise.resolve(false);
    const missing = missingField(x.draft);
    if (missing) {
      const t = texts();
      patchS(id, { error: fill(t.isNeeded, { field: { what: t.fieldWhat, toWhom: t.fieldWho, dueDate: t.fieldDue }[missing] }) });
      return Promise.resolve(false);
    }
    return approveWith(id, ["editing"], "form", (error) => ({
      state: "editing", error: isErrorObject(error) ? commitmentErrorText(error) : errorText(error),
    }));
  }

  async function dismissSuggestion(id) {
    const x = findS(id);
    if (!x || !["pending", "failed"].includes(x.state)) return false;
    const gen = generation;
    patchS(id, { state: "saving", saveFrom: "card", error: null });
    try {
      await call("chat_commitment_dismiss", { suggestionId: id });
      if (!here(gen)) return false;
      batch(() => {
        s.suggestions.value = s.suggestions.peek().filter((y) => y.suggestionId !== id);
        s.commitmentNotice.value = texts().dismissed;
      });
      focusMessage(x.userMessageId);
      return true;
    } catch (error) {
      if (here(gen)) patchS(id, { state: "pending", error: errorText(error) });
      return false;
    }
  }

  return Object.assign(s, {
    onEvent, openThread, rememberMessage, takePhoto, photoRefused,
    accept, keepBoth: (id) => accept(id, true), dismiss, notTrue: dismiss, replace, setEndDate,
    edit, typeDraft, cancelEdit, saveEdit, undo,
    approve, editSuggestion, typeField, cancelSuggestion, saveForm, dismissSuggestion,
    clearNotes: () => batch(() => { s.notes.value = new Map(); s.commitmentNotice.value = ""; }),
  });
}
