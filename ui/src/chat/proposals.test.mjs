// node --test: memory proposals and promises under the person's messages:
// the merges, the sentences, the operations' states and commands against a
// scripted client, and the three reply events reaching them through the
// chat store's real channel.
import test from "node:test";
import assert from "node:assert/strict";
import { signal } from "@preact/signals";

import { Channel, deliver } from "../ipc/channel.js";
import { createChatStore } from "./chat-store.js";
import {
  createProposalStore, mergeProposals, mergeSuggestions, notSavedText, decisionErrorText, commitmentErrorText, dueText, summaryText,
  joinPhotoProposal, photoRefusalText,
} from "./proposals.js";
import en from "../strings/en/proposals.js";
import enChat from "../strings/en/chat.js";
import englishErrors from "../strings/en/errors.js";
import enChatSettings from "../strings/en/chat-settings.js";

const settle = async () => { for (let i = 0; i < 6; i += 1) await new Promise((r) => setTimeout(r, 0)); };

function scripted(script = {}) {
  const calls = [];
  return {
    calls,
    names: () => calls.map((c) => c.cmd),
    call: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const entry = script[cmd];
      if (entry === undefined) throw { kind: "not_implemented" };
      return typeof entry === "function" ? entry(args) : entry;
    },
    channel: () => new Channel(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h),
  };
}

const P = (id, extra = {}) => ({ candidateId: id, userMessageId: "u1", content: `text ${id}`, kind: "assertion", ...extra });
const S = (id, extra = {}) => ({ suggestionId: id, userMessageId: "u1", sentence: "", what: "send the slides", toWhom: "Dana", dueDate: "2026-01-02", ...extra });

function store(script = {}) {
  const client = scripted({ chat_proposals: [], chat_commitment_suggestions: [], ...script });
  const focused = [];
  const m = createProposalStore(client, { texts: () => en, uuid: () => "req-1", now: () => Date.UTC(2026, 0, 5), focusMessage: (id) => focused.push(id) });
  return { m, client, focused };
}
const stateOf = (m, id) => m.proposals.peek().find((p) => p.candidateId === id)?.state ?? "gone";
const sugOf = (m, id) => m.suggestions.peek().find((x) => x.suggestionId === id);

test("a second proposals event drops pending proposals no longer listed and keeps saved, remembered and edited ones", () => {
  let { list } = mergeProposals([], "u1", [P("a"), P("b"), P("c"), P("d"), P("e", { memoryId: "m-e" }), P("f")]);
  list = list.map((p) => ({ ...p, state: { b: "remembered", c: "editing", d: "failed" }[p.candidateId] ?? p.state }));
  list = [...list, ...mergeProposals([], "u2", [P("x", { userMessageId: "u2" })]).list];
  const next = mergeProposals(list, "u1", [P("f", { content: "changed" }), P("g")]);
  assert.deepEqual(next.list.map((p) => `${p.candidateId}:${p.state}`), ["b:remembered", "c:editing", "e:saved", "f:pending", "x:pending", "g:pending"]);
  // A known entry keeps its own state and text; the app's save lifts the note.
  assert.equal(next.list.find((p) => p.candidateId === "f").content, "text f");
  assert.equal(next.noteGoes, false);
  assert.equal(mergeProposals([], "u1", [P("h", { memoryId: "m" }), { content: "no id" }, null]).list.length, 1);
  assert.equal(mergeProposals([], "u1", [P("h", { memoryId: "m" })]).noteGoes, true);
  const defaults = mergeProposals([], "u1", [{ candidateId: "k", content: "c" }]).list[0];
  assert.deepEqual([defaults.kind, defaults.state, defaults.draft, defaults.userMessageId], ["sourced_fact", "pending", "c", "u1"]);
});

test("suggestions merge the same way, keeping added, saving and edited ones", () => {
  let { list, anyNew } = mergeSuggestions([], "u1", [S("a"), S("b"), S("c")]);
  assert.equal(anyNew, true);
  list = list.map((x) => (x.suggestionId === "b" ? { ...x, state: "added" } : x));
  const next = mergeSuggestions(list, "u1", [S("c")]);
  assert.deepEqual(next.list.map((x) => `${x.suggestionId}:${x.state}`), ["b:added", "c:pending"]);
  assert.equal(next.anyNew, false);
  assert.deepEqual(next.list[1].draft, { what: "send the slides", toWhom: "Dana", dueDate: "2026-01-02" });
});

test("not-saved notes by reason", () => {
  const write = "Not saved: the memory could not be written.";
  for (const [reason, detail, want] of [
    ["secret", null, en.notSavedSecret],
    ["too_long", null, en.notSavedTooLong],
    ["private", null, "Not saved: nothing from a temporary chat is remembered."],
    ["off", null, "Not saved: memory is off for this chat."],
    ["unclear", null, "Not saved: Tolvar could not tell which fact to keep. Say the fact with it, for example: Remember that my name is Ana."],
    ["empty", "ignored", "Not saved: Tolvar could not tell which fact to keep. Say the fact with it, for example: Remember that my name is Ana."],
    ["write_failed", "  disk is full  ", `${write} disk is full. Send the request again to try once more.`],
    ["odd", "It broke!", `${write} It broke! Send the request again to try once more.`],
    ["odd", "costs $& now", `${write} costs $& now. Send the request again to try once more.`],
    ["write_failed", "   ", `${write} Send the request again to try once more.`],
    [undefined, undefined, `${write} Send the request again to try once more.`],
  ]) assert.equal(notSavedText(reason, detail, en), want, `${reason} ${detail}`);
});

test("decision and commitment error texts", () => {
  for (const [error, want] of [
    [{ kind: "tier1_rejected", class: "payment_card_number" }, "Tolvar doesn't keep a payment card number. Nothing was saved."],
    [{ kind: "tier1_rejected", class: "private_key_material" }, "Tolvar doesn't keep a private key. Nothing was saved."],
    [{ kind: "tier1_rejected" }, "Tolvar does not keep that. Nothing was saved."],
    [{ kind: "write_blocked", reason: "storage protection is on" }, "Nothing was saved: storage protection is on."],
    [{ kind: "write_blocked", reason: "" }, "Saving is paused until storage protection is verified."],
    [{ kind: "storage_failure", detail: "disk I/O error" }, "Nothing was saved: a storage error occurred (disk I/O error)."],
    [{ kind: "storage_failure" }, "Tolvar could not save that. Try again."],
    [{ kind: "empty_content" }, "This candidate has no content, so nothing was saved."],
    [{ kind: "missing_edited_content" }, "Nothing was saved: enter the edited text before accepting."],
    [{ kind: "unknown_candidate" }, "This item wasn't found: the review has refreshed."],
    [{ kind: "candidate_not_quarantined" }, "This item is no longer held back: the review has refreshed."],
    [{ kind: "store_unavailable" }, "Nothing was saved: the memory store isn't available right now."],
    [{ kind: "not_implemented" }, "Nothing was saved: this isn't built yet."],
    [{ kind: "unknown_thread" }, "That conversation is no longer there."],
    [{ kind: "made_up_kind" }, "Something went wrong."],
    ["Plain text.", "Plain text."],
  ]) assert.equal(decisionErrorText(error), want, JSON.stringify(error));
  for (const [error, want] of [
    [{ kind: "tier1_rejected", class: "government_identifier" }, "Tolvar doesn't keep government identifiers. Nothing was saved."],
    [{ kind: "missing_commitment_field", field: "what" }, "Nothing was saved: the what field is missing."],
    [{ kind: "invalid_due_date", value: "2026-02-31" }, 'Nothing was saved: "2026-02-31" isn\'t a valid date.'],
    [{ kind: "invalid_commitment_field", field: "to_whom" }, "Nothing was saved: the who field isn't valid."],
    [{ kind: "invalid_link_target" }, "Nothing was saved: a linked memory isn't available."],
    [{ kind: "write_blocked", reason: "paused" }, "Nothing was saved: paused."],
    [{ kind: "unknown_thread" }, "Nothing was saved: something went wrong."],
    ["Refused.", "Refused."],
  ]) assert.equal(commitmentErrorText(error), want, JSON.stringify(error));
});

test("the summary line: who, and a due day written as given", () => {
  for (const [date, want] of [
    ["2026-02-31", "Due Feb 31"], ["2026-01-02", "Due Jan 2"], ["2026-12-09", "Due Dec 9"],
    ["2026-13-01", "No date found"], ["2026-00-10", "No date found"], ["2026-05-32", "No date found"],
    ["2026-5-3", "No date found"], ["", "No date found"], [null, "No date found"],
  ]) assert.equal(dueText(date, en), want, String(date));
  assert.equal(summaryText(S("a"), en), "send the slides · To Dana · Due Jan 2");
  assert.equal(summaryText(S("a", { toWhom: "me", dueDate: "2026-13-01" }), en), "send the slides · To me · No date found");
  assert.equal(summaryText(S("a", { toWhom: " " }), en), "send the slides · To: not found · Due Jan 2");
});

test("accept: plain, already in memory, replaced, refused; each from its allowed states only", async () => {
  const answers = { a: { memoryId: "m-a" }, b: { memoryId: "m-b", already: true }, c: { memoryId: "m-c", replaced: true } };
  const { m, client } = store({
    memory_accept_candidate: ({ candidateId }) => {
      if (candidateId === "d") throw { kind: "tier1_rejected", class: "api_token_or_credential" };
      return answers[candidateId];
    },
  });
  m.onEvent({ type: "proposals", userMessageId: "u1", proposals: [P("a"), P("b"), P("c"), P("d"), P("k", { conflict: { memoryId: "old", text: "Lives in Oslo." } })] });
  await Promise.all(["a", "b", "c", "d"].map((id) => m.accept(id)));
  const by = (id) => m.proposals.peek().find((p) => p.candidateId === id);
  assert.deepEqual([by("a").state, by("b").state, by("b").already, by("c").state, by("c").replaced], ["remembered", "saved", true, "saved", true]);
  assert.deepEqual([by("d").state, by("d").error], ["failed", "Tolvar doesn't keep an API token or credential. Nothing was saved."]);
  // A done card is not accepted again; keep both sends keepBoth.
  assert.equal(await m.accept("a"), false);
  answers.k = { memoryId: "m-k" };
  await m.keepBoth("k");
  assert.deepEqual(client.calls.filter((c) => c.cmd === "memory_accept_candidate").map((c) => c.args),
    [{ candidateId: "a" }, { candidateId: "b" }, { candidateId: "c" }, { candidateId: "d" }, { candidateId: "k", keepBoth: true }]);
});

test("dismiss and not true remove the proposal; a refusal leaves it failed to try again", async () => {
  let refuse = true;
  const { m, client } = store({
    memory_decide_candidate: () => { if (refuse) throw { kind: "store_unavailable" }; return null; },
  });
  m.onEvent({ type: "proposals", userMessageId: "u1", proposals: [P("a")] });
  await m.dismiss("a");
  assert.equal(stateOf(m, "a"), "failed");
  refuse = false;
  await m.notTrue("a");
  assert.equal(stateOf(m, "a"), "gone");
  assert.deepEqual(client.calls.at(-1).args, { candidateId: "a", decision: "reject", editedContent: null });
});

test("replace sends the old memory and the chosen end; a bad end date gives the write sentence", async () => {
  let fail = { kind: "invalid_due_date", value: "x" };
  const { m, client } = store({ memory_keep_brought_version: () => { if (fail) throw fail; return null; } });
  m.onEvent({ type: "proposals", userMessageId: "u1", proposals: [P("a", { conflict: { memoryId: "old", text: "Lives in Oslo." } })] });
  m.setEndDate("a", "2026-01-03");
  await m.replace("a");
  assert.equal(m.proposals.peek()[0].error, en.notSavedWrite);
  fail = { kind: "unknown_candidate" };
  await m.replace("a");
  assert.equal(m.proposals.peek()[0].error, "This item wasn't found: the review has refreshed.");
  fail = null;
  await m.replace("a");
  assert.equal(stateOf(m, "a"), "remembered");
  assert.deepEqual(client.calls.at(-1).args, { candidateId: "a", memoryId: "old", editedContent: null, endedAt: "2026-01-03T00:00:00.000Z" });
});

test("edits: a candidate by decision, a saved memory by correction, an already-known one by a kept version", async () => {
  let refuse = false;
  const { m, client } = store({
    memory_decide_candidate: () => { if (refuse) throw { kind: "missing_edited_content" }; return "version-1"; },
    memory_correct: "version-2",
    memory_keep_edited_version: { memoryId: "m-new", already: false, replaced: true },
  });
  m.onEvent({ type: "proposals", userMessageId: "u1", proposals: [P("a"), P("b", { memoryId: "m-b" }), P("c", { memoryId: "m-c", already: true })] });
  const by = (id) => m.proposals.peek().find((p) => p.candidateId === id);
  // Edit, type, cancel: back where it was with the draft reset.
  m.edit("b");
  m.typeDraft("b", "other");
  m.cancelEdit("b");
  assert.deepEqual([by("b").state, by("b").draft], ["saved", "text b"]);
  // An empty or too long draft is not saved.
  m.edit("a");
  m.typeDraft("a", "   ");
  assert.equal(await m.saveEdit("a"), false);
  m.typeDraft("a", "x".repeat(501));
  assert.equal(await m.saveEdit("a"), false);
  refuse = true;
  m.typeDraft("a", " My name is Ana. ");
  await m.saveEdit("a");
  assert.deepEqual([by("a").state, by("a").error], ["editing", "Nothing was saved: enter the edited text before accepting."]);
  refuse = false;
  await m.saveEdit("a");
  assert.deepEqual([by("a").state, by("a").content], ["remembered", "My name is Ana."]);
  m.edit("b");
  m.typeDraft("b", "Likes tea.");
  await m.saveEdit("b");
  assert.deepEqual([by("b").state, by("b").content, by("b").memoryId], ["saved", "Likes tea.", "m-b"]);
  m.edit("c");
  m.typeDraft("c", "Likes green tea.");
  await m.saveEdit("c");
  assert.deepEqual([by("c").state, by("c").memoryId, by("c").replaced, by("c").content], ["saved", "m-new", true, "Likes green tea."]);
  const sent = Object.fromEntries(client.calls.filter((c) => c.cmd.startsWith("memory_")).map((c) => [c.cmd, c.args]));
  assert.deepEqual(sent.memory_decide_candidate, { candidateId: "a", decision: "edit", editedContent: "My name is Ana." });
  assert.deepEqual(sent.memory_correct, {
    memoryId: "m-b", content: "Likes tea.", kind: "assertion", effectiveFrom: "2026-01-05T00:00:00.000Z", reason: null, requestId: "req-1",
  });
  assert.deepEqual(sent.memory_keep_edited_version, { memoryId: "m-c", content: "Likes green tea.", requestId: "req-1" });
});

test("undo forgets a saved memory and notes it; a replacement is undone instead; a refusal keeps the card", async () => {
  let refuse = true;
  const { m, client } = store({
    memory_forget: () => { if (refuse) throw "The memory could not be forgotten."; return null; },
    memory_undo_replacement: "m-old",
  });
  m.onEvent({ type: "rememberNotSaved", userMessageId: "u1", reason: "off" });
  m.onEvent({ type: "proposals", userMessageId: "u1", proposals: [P("a", { memoryId: "m-a", requested: true }), P("b", { memoryId: "m-b", replaced: true })] });
  assert.equal(m.notes.peek().get("u1"), undefined, "a saved proposal lifts the note");
  await m.undo("a");
  assert.deepEqual([stateOf(m, "a"), m.proposals.peek()[0].error], ["saved", "The memory could not be forgotten."]);
  refuse = false;
  await m.undo("a");
  assert.equal(stateOf(m, "a"), "gone");
  assert.equal(m.notes.peek().get("u1"), "Removed from memory.");
  await m.undo("b");
  assert.equal(stateOf(m, "b"), "gone");
  assert.deepEqual(client.calls.filter((c) => c.cmd.startsWith("memory_")).map((c) => [c.cmd, c.args]), [
    ["memory_forget", { entityKind: "memory", entityId: "m-a" }],
    ["memory_forget", { entityKind: "memory", entityId: "m-a" }],
    ["memory_undo_replacement", { memoryId: "m-b" }],
  ]);
});

test("remember this: one request at a time, nothing new noted, an error noted", async () => {
  let release;
  let answer = [];
  const { m, client } = store({
    chat_remember_message: () => new Promise((resolve, reject) => { release = () => (answer instanceof Error ? reject({ kind: "unknown_message" }) : resolve(answer)); }),
  });
  m.onEvent({ type: "rememberNotSaved", userMessageId: "u1", reason: "unclear" });
  const first = m.rememberMessage("u1");
  assert.equal(m.busyMessage.peek(), "u1");
  assert.equal(m.notes.peek().get("u1"), undefined);
  assert.equal(await m.rememberMessage("u2"), false, "a second request while one runs is ignored");
  release();
  await first;
  assert.deepEqual([m.busyMessage.peek(), m.notes.peek().get("u1")], [null, "Nothing new to remember in this message."]);
  answer = [P("a", { userMessageId: "u1" })];
  const second = m.rememberMessage("u1");
  release();
  await second;
  assert.deepEqual([stateOf(m, "a"), m.notes.peek().get("u1")], ["pending", undefined]);
  answer = new Error();
  const third = m.rememberMessage("u1");
  release();
  await third;
  assert.equal(m.notes.peek().get("u1"), "That message is no longer there.");
  assert.equal(client.calls.filter((c) => c.cmd === "chat_remember_message").length, 3);
});

test("approve without a date opens the form; the form names the first missing field; dismiss announces and focuses", async () => {
  let refuse = null;
  const { m, client, focused } = store({
    chat_commitment_approve: () => { if (refuse) throw refuse; return null; },
    chat_commitment_dismiss: () => { if (refuse) throw refuse; return null; },
  });
  m.onEvent({ type: "commitmentSuggestions", userMessageId: "u1", suggestions: [S("a", { dueDate: "" }), S("b"), S("c")] });
  assert.equal(m.commitmentNotice.peek(), "Tolvar found a promise in your message.");
  await m.approve("a");
  assert.equal(sugOf(m, "a").state, "editing");
  assert.equal(client.calls.some((c) => c.cmd === "chat_commitment_approve"), false);
  m.typeField("a", "toWhom", "");
  await m.saveForm("a");
  assert.equal(sugOf(m, "a").error, "Who you promised is needed.");
  m.typeField("a", "toWhom", "Dana");
  assert.equal(sugOf(m, "a").error, null, "typing clears the error");
  await m.saveForm("a");
  assert.equal(sugOf(m, "a").error, "The date it is due is needed.");
  m.typeField("a", "dueDate", "2026-02-31");
  refuse = { kind: "invalid_due_date", value: "2026-02-31" };
  await m.saveForm("a");
  assert.deepEqual([sugOf(m, "a").state, sugOf(m, "a").error], ["editing", 'Nothing was saved: "2026-02-31" isn\'t a valid date.']);
  m.cancelSuggestion("a");
  assert.equal(sugOf(m, "a").state, "pending");
  // From the card: a refusal is failed with the plain sentence, then approved.
  refuse = { kind: "unknown_commitment" };
  await m.approve("b");
  assert.deepEqual([sugOf(m, "b").state, sugOf(m, "b").error], ["failed", "That commitment is no longer there."]);
  refuse = null;
  await m.approve("b");
  assert.equal(sugOf(m, "b").state, "added");
  assert.deepEqual(client.calls.at(-1).args, { suggestionId: "b", what: "send the slides", toWhom: "Dana", dueDate: "2026-01-02" });
  refuse = "No.";
  await m.dismissSuggestion("c");
  assert.deepEqual([sugOf(m, "c").state, sugOf(m, "c").error], ["pending", "No."]);
  refuse = null;
  await m.dismissSuggestion("c");
  assert.equal(sugOf(m, "c"), undefined);
  assert.equal(m.commitmentNotice.peek(), "Dismissed. Nothing was saved.");
  assert.deepEqual(focused, ["u1"]);
});

test("a thread's fetch fills both lists; a late answer for a thread left is dropped; failures are silent", async () => {
  const answers = {};
  const { m } = store({
    chat_proposals: ({ threadId }) => new Promise((r) => { answers[threadId] = r; }),
    chat_commitment_suggestions: () => { throw { kind: "not_implemented" }; },
  });
  const first = m.openThread("t1");
  m.onEvent({ type: "rememberNotSaved", userMessageId: "u1", reason: "off" });
  const second = m.openThread("t2");
  assert.equal(m.notes.peek().size, 0, "opening a thread empties the notes");
  answers.t1([P("old")]);
  answers.t2([P("a"), P("b", { userMessageId: "u2", memoryId: "m-b" })]);
  await Promise.all([first, second]);
  assert.deepEqual(m.proposals.peek().map((p) => `${p.candidateId}:${p.state}`), ["a:pending", "b:saved"]);
  assert.deepEqual(m.suggestions.peek(), []);
  assert.equal(m.commitmentNotice.peek(), "", "fetched suggestions are not announced");
});

test("the three events reach the proposals through the chat store's reply channel, for the open thread only", async () => {
  const client = scripted({
    models_installed: [{ id: "tiny", name: "Tiny", source: "imported" }], settings_get: { defaultModel: "tiny" }, tools_set_utc_offset: null,
    chat_messages: [], chat_context_usage: { used: 0, limit: 4096 }, chat_proposals: [], chat_commitment_suggestions: [],
    chat_thread_update: { id: "t1" }, chat_thread_create: { id: "t1", title: "" },
    chat_send: { messageId: "a1", userMessageId: "u1" },
  });
  client.channel = () => { const ch = new Channel(); channels.push(ch); return ch; };
  const channels = [];
  const chat = createChatStore(client, { engine: signal({ type: "ready", model: "tiny" }) });
  await chat.refreshModelsAndAssistants();
  await chat.openThread("t1");
  await chat.sendMessage("Remember that my name is Ana.");
  await settle();
  const ch = channels.at(-1);
  let index = 0;
  const emit = (message) => deliver(ch.id, { index: index++, message });
  emit({ type: "started", messageId: "a1", userMessageId: "u1" });
  emit({ type: "proposals", userMessageId: "u1", proposals: [P("chat-remember-m1", { memoryId: "m1", requested: true, content: "Your name is Ana." })] });
  emit({ type: "commitmentSuggestions", userMessageId: "u1", suggestions: [S("s1")] });
  emit({ type: "rememberNotSaved", userMessageId: "u9", reason: "secret" });
  assert.deepEqual(chat.memory.proposals.peek().map((p) => [p.candidateId, p.state, p.requested]), [["chat-remember-m1", "saved", true]]);
  assert.equal(chat.memory.suggestions.peek()[0].suggestionId, "s1");
  assert.equal(chat.memory.notes.peek().get("u9"), en.notSavedSecret);
  // Leaving the thread empties everything, and a late event of its reply changes nothing.
  await chat.openThread(null);
  emit({ type: "proposals", userMessageId: "u1", proposals: [P("late")] });
  assert.deepEqual([chat.memory.proposals.peek().length, chat.memory.suggestions.peek().length, chat.memory.notes.peek().size], [0, 0, 0]);
});

test("a photo's proposal joins its message's others; a known one, a refusal without a note and bad answers add nothing", () => {
  const proposals = mergeProposals([], "u1", [P("a")]).list;
  const suggestions = mergeSuggestions([], "u1", [S("s1")]).list;
  const person = joinPhotoProposal(proposals, suggestions, "u1", { proposal: "person", ...P("photo-1", { content: "Ana Lima, Head of Design" }) });
  assert.deepEqual(person.proposals.map((p) => [p.candidateId, p.state]), [["a", "pending"], ["photo-1", "pending"]]);
  assert.equal(person.suggestions, suggestions);
  const promise = joinPhotoProposal(proposals, suggestions, "u1", { proposal: "promise", ...S("s2", { what: "Pay Harbour Cafe 12.50" }) });
  assert.deepEqual(promise.suggestions.map((x) => [x.suggestionId, x.what, x.state]), [["s1", "send the slides", "pending"], ["s2", "Pay Harbour Cafe 12.50", "pending"]]);
  for (const answer of [{ proposal: "promise", ...S("s1") }, { proposal: "person", ...P("a") }, { proposal: "person" }, null]) {
    assert.equal(joinPhotoProposal(proposals, suggestions, "u1", answer), null, JSON.stringify(answer));
  }
  const notes = [["no_name", en.photoNoName], ["no_amount_or_date", en.photoNoAmount], ["declined", null], ["failed", null], [undefined, null],
    // The text reader's refusals, as every door says them.
    ["reader_stopped", englishErrors.readerStopped], ["damaged", englishErrors.pictureDamaged],
    ["reader_missing", englishErrors.readerMissing], ["too_busy", englishErrors.tooBusy], ["too_slow", englishErrors.tookTooLong]];
  for (const [kind, text] of notes) assert.equal(photoRefusalText({ kind }, en), text, String(kind));
  // A kind this computer cannot read is named as attaching it names it; without its name, no note.
  assert.equal(photoRefusalText({ kind: "unreadable_kind", format: "HEIC" }, en), enChatSettings.composer.kindUnreadable.replace("{kind}", "HEIC"));
  assert.equal(photoRefusalText({ kind: "unreadable_kind" }, en), null);
});

test("a photo added to the composer is proposed from once its turn starts, then its bytes are dropped", async () => {
  const bytes = new Uint8Array([137, 80, 78, 71]);
  const proposed = [];
  const client = scripted({
    models_installed: [{ id: "tiny", name: "Tiny", source: "imported" }], settings_get: { defaultModel: "tiny" }, tools_set_utc_offset: null,
    chat_messages: [], chat_context_usage: { used: 0, limit: 4096 }, chat_proposals: [], chat_commitment_suggestions: [],
    chat_thread_update: { id: "t1" }, chat_thread_create: { id: "t1", title: "" },
    chat_send: { messageId: "a1", userMessageId: "u1" },
    capture_attach_picture: (args) => {
      if (args.name === "huge.png") throw { kind: "invalid_chat_operation", reason: "the picture is larger than 50 megapixels; send a smaller copy of it" };
      if (args.name === "IMG_4410.HEIC") throw { kind: "invalid_chat_operation", reason: "the file is a picture in the HEIC format, which this computer cannot read; save it as PNG or JPEG" };
      return { id: args.name === "card.jpg" ? "f-card" : "f-bill", kind: "picture", name: args.name };
    },
    capture_read_picture: "  Ana Lima\nHead of Design  ",
    capture_propose_from_photo: (args) => {
      proposed.push(args);
      if (proposed.length === 1) return { proposal: "person", ...P("photo-1", { userMessageId: "u1", content: "Ana Lima, Head of Design" }) };
      throw { kind: "no_amount_or_date" };
    },
  });
  const channels = [];
  client.channel = () => { const ch = new Channel(); channels.push(ch); return ch; };
  const chat = createChatStore(client, { engine: signal({ type: "ready", model: "tiny" }) });
  await chat.refreshModelsAndAssistants();
  await chat.openThread("t1");

  assert.deepEqual(await chat.attachPhoto("", new Uint8Array()), { ok: false, error: enChat.photoUnopened });
  // A refusal past the pixel budget says so, not that the photo did not open.
  const huge = "This picture is larger than 50 megapixels, the most Tolvar reads. Send a smaller copy of it.";
  assert.deepEqual(await chat.attachPhoto("huge.png", bytes), { ok: false, error: huge });
  assert.equal(chat.attachNotice.peek(), huge);
  // One of a kind this computer cannot read is named as that kind.
  const heic = "This picture is in the HEIC format, which this computer cannot read. Save it as PNG or JPEG and attach it again.";
  assert.deepEqual(await chat.attachPhoto("IMG_4410.HEIC", bytes), { ok: false, error: heic });
  assert.equal((await chat.attachPhoto("card.jpg", bytes)).ok, true);
  assert.equal((await chat.attachPhoto("bill.jpg", bytes)).ok, true);
  await settle();
  assert.equal(chat.photoAddedNotice.peek(), enChat.photoAdded);
  assert.equal(chat.photoTexts.peek().get("f-card"), "Ana Lima\nHead of Design");
  const attach = client.calls.find((c) => c.cmd === "capture_attach_picture" && c.args.name === "card.jpg");
  assert.deepEqual(attach.args, { threadId: "t1", name: "card.jpg", bytes: [137, 80, 78, 71] });

  await chat.sendMessage("Here they are.");
  await settle();
  assert.equal(proposed.length, 0, "nothing before the message is stored");
  const ch = channels.at(-1);
  deliver(ch.id, { index: 0, message: { type: "started", messageId: "a1", userMessageId: "u1" } });
  await settle();
  assert.deepEqual(proposed, [{ userMessageId: "u1", bytes: [137, 80, 78, 71] }, { userMessageId: "u1", bytes: [137, 80, 78, 71] }]);
  assert.deepEqual(chat.memory.proposals.peek().map((p) => [p.candidateId, p.userMessageId]), [["photo-1", "u1"]]);
  assert.equal(chat.memory.notes.peek().get("u1"), en.photoNoAmount);
  assert.equal(chat.photoTexts.peek().size, 0);
  // A second start of the same reply sends nothing again.
  deliver(ch.id, { index: 1, message: { type: "started", messageId: "a1", userMessageId: "u1" } });
  await settle();
  assert.equal(proposed.length, 2);
});
