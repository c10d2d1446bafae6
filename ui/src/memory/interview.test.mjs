// node --test: the interview's rules (unclear answers, the own-name rule,
// progress lines, stored records) and its run against a scripted app:
// opening, prefetch, topics in order, saved lines with their 8-second
// window, stop and save, and the summary.
import test from "node:test";
import assert from "node:assert/strict";
import {
  isUnclear, givesOwnName, statesName, normalizeProgress, progressLine, progressPercent, readSelected, readResume, nextTopicAfter, TOPICS,
  cutAnswer,
} from "./interview-rules.js";
import { createInterviewStore } from "./interview-store.js";
import t from "../strings/en/interview.js";
import mt from "../strings/en/memory.js";

const settle = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };

test("unclear answers are not sent", () => {
  for (const [text, want] of [["", true], ["   ", true], ["um", true], ["Ummm", true], ["uhh", true], ["errr", true], ["er", false],
    ["[inaudible]", true], ["[BLANK_AUDIO]", true], ["<noise here>", true], ["?!", true], ["a.", true], ["ok", false], ["I like tea", false],
    ["[laughs] yes", false], ["日本", false]]) {
    assert.equal(isUnclear(text), want, JSON.stringify(text));
  }
  assert.equal([...cutAnswer("x".repeat(501))].length, 500);
});

test("the own-name rule", () => {
  const name = "What should I call you?";
  const work = "What do you do for work?";
  for (const [question, answer, want] of [
    [name, "I'm Dana", true], [name, "I’m Dana Lee.", true], [name, "i am Dana and I like tea", true], [name, "I'm tired", false],
    [name, "I'm Tired.", false], [name, "I'm Dana from Lisbon", false], [name, "I am Very Very Very Long", false],
    [work, "I'm Dana", false], [work, "my name is Dana", true], [work, "Everyone calls me Dee", true], [work, "call me", false],
    ["How should I address you?", "I'm Sam!", true], [name, "I'm Muslim", false],
  ]) assert.equal(givesOwnName(question, answer), want, `${question} / ${answer}`);
  for (const [content, want] of [["The user's name is Dana", true], ["Is called Dee by friends", true], ["called Dee", true],
    ["People call her Sam", true], ["Likes tea", false], ["Recalls the trip", false]]) assert.equal(statesName(content), want, content);
});

test("progress line, bar and the stored records", () => {
  const p = normalizeProgress({ done: ["about_you"], blocked: ["people", "bogus"], counts: { work_study: 1, x: 2 }, current: "work_study", question: "Q?", saved: [] });
  assert.deepEqual(p.blocked, ["people"]);
  assert.deepEqual(p.counts, { work_study: 1 });
  assert.equal(progressLine(p, t), "Topic 2 of 6 · Work and study · Question 2 of 3");
  assert.equal(progressPercent(p), Math.round((3 + 2) / 18 * 100));
  assert.equal(progressLine({ ...p, current: null }, t), "1 of 6 topics done");
  assert.equal(progressPercent(normalizeProgress({})), 5, "kept at 5 at least");
  assert.equal(progressLine(normalizeProgress({ blocked: TOPICS }), t), "0 of 1 topics done");
  assert.deepEqual(readSelected('["goals","x","about_you"]'), ["about_you", "goals"], "fixed order, unknown ids dropped");
  for (const raw of [null, "[]", "{", '["x"]']) assert.deepEqual(readSelected(raw), TOPICS, String(raw));
  assert.deepEqual(readResume('{"topic":"goals","question":"Q","questionIndex":2}'), { topic: "goals", question: "Q", questionIndex: 2, savedCount: 0 });
  for (const raw of ['{"topic":"x","question":"Q","questionIndex":2}', '{"topic":"goals","question":"Q"}', "nope"]) assert.equal(readResume(raw), null, raw);
  assert.equal(nextTopicAfter(normalizeProgress({}), ["preferences"], "about_you"), "preferences");
  assert.equal(nextTopicAfter(normalizeProgress({}), ["preferences"], "preferences"), null);
});

// A scripted app: interview_next answers from a list of questions per topic.
function app({ questions = {}, candidates = () => [], progress = {}, fail = {} } = {}) {
  const calls = [];
  const timers = [];
  const asked = {};
  let stored = progress;
  const store = {};
  return {
    calls, timers, store,
    stored: () => stored,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    call: async (cmd, args) => {
      calls.push({ cmd, args });
      if (fail[cmd]) throw fail[cmd];
      if (cmd === "interview_progress_get") return stored;
      if (cmd === "interview_progress_set") { stored = structuredClone(args.progress); return null; }
      if (cmd === "interview_next") {
        const list = questions[args.topic] ?? [];
        const i = asked[args.topic] = (asked[args.topic] ?? -1) + 1;
        return i < list.length ? { status: "question", text: list[i] } : { status: "noQuestion" };
      }
      if (cmd === "chat_remember_text") return candidates(args);
      if (cmd === "memory_accept_candidate") return { memoryId: `mem-${args.candidateId}`, replaced: false, already: false };
      if (cmd === "memory_decide_candidate") return args.decision === "accept" ? `version-${args.candidateId}` : null;
      return null;
    },
    setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length; },
    clearTimer: (h) => { timers[h - 1].live = false; },
    fire: () => { for (const x of timers.filter((x) => x.live)) { x.live = false; x.fn(); } },
  };
}
const storage = (client) => ({ get: (k) => client.store[k] ?? null, set: (k, v) => { client.store[k] = v; }, remove: (k) => { delete client.store[k]; } });
const make = (client, over = {}) => createInterviewStore(client, { texts: () => t, memoryTexts: () => mt, storage: storage(client), uuid: () => "u-1", ...over });
const three = (p) => [`${p} one?`, `${p} two?`, `${p} three?`];
async function answer(s, text) {
  s.setAnswer(text);
  await s.submit();
  await settle();
}

test("three answers on About you move to Work and study; each answer's next question was fetched while it was read", async () => {
  const c = app({ questions: { about_you: three("About"), work_study: three("Work") } });
  const s = make(c);
  await s.open();
  assert.equal(s.state.value.question, "About one?");
  for (const a of ["I live in Porto", "I like long walks", "I have two cats"]) await answer(s, a);
  assert.equal(s.state.value.topic, "work_study");
  assert.equal(s.state.value.question, "Work one?");
  const next = c.named("interview_next").map((x) => [x.args.topic, x.args.recent.length]);
  // The opening ask, then one prefetch per answer and nothing more.
  assert.deepEqual(next, [["about_you", 0], ["about_you", 1], ["about_you", 2], ["work_study", 0]]);
  assert.deepEqual(c.stored().done, ["about_you"]);
  assert.equal(c.stored().current, "work_study");
});

test("with only Preferences selected the interview asks about it, then ends in the summary", async () => {
  const c = app({ questions: { preferences: three("Pref") }, candidates: ({ text }) => [{ candidateId: text, content: text, kind: "preference" }] });
  const s = make(c);
  assert.equal(s.toggleTopic("about_you"), true);
  for (const x of TOPICS.filter((x) => x !== "preferences" && x !== "about_you")) s.toggleTopic(x);
  assert.equal(s.toggleTopic("preferences"), false, "the last topic stays checked");
  assert.equal(c.store["tolvar.interview.selectedTopics"], '["preferences"]');
  await s.open();
  assert.equal(s.state.value.topic, "preferences");
  for (const a of ["Short answers", "Tea over coffee", "Quiet mornings"]) await answer(s, a);
  assert.equal(s.state.value.status, "summary");
  assert.deepEqual(s.state.value.groups, [{ topic: "preferences", label: "Preferences", texts: ["Short answers", "Tea over coffee", "Quiet mornings"] }]);
  assert.equal(c.named("chat_remember_text")[0].args.kind, "preference");
});

test("an unclear answer shows the notice and sends nothing", async () => {
  const c = app({ questions: { about_you: three("About") } });
  const s = make(c);
  await s.open();
  await answer(s, "um");
  assert.equal(s.unclear.value, true);
  assert.equal(s.state.value.status, "asking");
  assert.equal(c.named("chat_remember_text").length, 0);
  s.setAnswer("I live in Porto");
  assert.equal(s.unclear.value, false, "typing clears it");
});

test("a name candidate is kept only when the answer gives the person's name", async () => {
  const cands = () => [{ candidateId: "n", content: "The user's name is Dana" }, { candidateId: "m", memoryId: "old", content: "Goes by Dee" },
    { candidateId: "f", content: "Likes tea" }];
  for (const [said, keptIds] of [["I'm Dana", ["n", "m", "f"]], ["I'm tired", ["f"]]]) {
    const c = app({ questions: { about_you: ["What should I call you?", "Next?"] }, candidates: cands });
    const s = make(c);
    await s.open();
    await answer(s, said);
    assert.deepEqual(s.savedLines.value.map((l) => l.candidateId), keptIds, said);
    if (said === "I'm tired") {
      assert.deepEqual(c.named("memory_forget").map((x) => x.args.entityId), ["old"], "a saved name memory is forgotten");
      assert.deepEqual(c.named("memory_decide_candidate").filter((x) => x.args.decision === "reject").map((x) => x.args.candidateId), ["n"]);
    }
  }
});

test("cards: sensitive, ask-first and conflicts wait; known ones are skipped; nothing kept says so", async () => {
  const c = app({
    questions: { about_you: ["A?", "B?", "C?"] },
    candidates: ({ text }) => (text === "nothing here" ? [] : [
      { candidateId: "s", content: "Health thing", sensitive: true }, { candidateId: "k", content: "Known", already: true },
      { candidateId: "x", content: "Lives in Porto", conflict: { memoryId: "m1", text: "Lives in Lisbon" } }, { candidateId: "ok", content: "Has a cat" },
    ]),
  });
  const s = make(c);
  await s.open();
  await answer(s, "a long answer");
  assert.deepEqual(s.unsure.value.map((x) => x.candidateId), ["s", "x"]);
  assert.deepEqual(s.savedLines.value.map((x) => x.content), ["Has a cat"]);
  assert.equal(s.state.value.question, "B?");
  await s.replaceCard("x");
  assert.deepEqual(c.named("memory_keep_brought_version")[0].args, { candidateId: "x", memoryId: "m1", editedContent: null });
  await answer(s, "nothing here");
  assert.equal(s.noticeText(), "Nothing to keep from that, moving on.");
  assert.deepEqual(c.named("memory_decide_candidate").filter((x) => x.args.decision === "reject").map((x) => x.args.candidateId), ["s"],
    "the next answer dismisses the unsure card left");
});

test("saved lines: Undo and Edit for 8 seconds; a failed undo keeps the line with its error", async () => {
  let forgetFails = true;
  const c = app({ questions: { about_you: three("About") }, candidates: () => [{ candidateId: "a", content: "Has a cat" }, { candidateId: "b", content: "Has a dog" }] });
  const call = c.call;
  c.call = async (cmd, args) => {
    if (cmd === "memory_forget" && forgetFails) { c.calls.push({ cmd, args }); throw { kind: "store_unavailable" }; }
    return call(cmd, args);
  };
  const s = make(c, { errorText: (e) => e.kind });
  await s.open();
  await answer(s, "pets");
  assert.equal(c.timers.at(-1).ms, 8000);
  await s.undoLine("a");
  assert.deepEqual(s.savedLines.value.map((l) => [l.candidateId, l.state, l.error]),
    [["a", "saved", "Could not undo this: store_unavailable"], ["b", "saved", null]]);
  forgetFails = false;
  await s.undoLine("a");
  assert.deepEqual(s.savedLines.value.map((l) => l.candidateId), ["b"]);
  assert.deepEqual(c.stored().saved.map((x) => x.memoryId), ["mem-b"], "the undone memory leaves the progress");
  s.editLine("b");
  s.setLineDraft("b", "  Has two dogs ");
  c.fire();
  assert.equal(s.savedLines.value.length, 1, "a line being edited keeps the lines up");
  await s.saveLineEdit("b");
  assert.equal(c.named("memory_correct")[0].args.content, "Has two dogs");
  assert.equal(c.named("memory_correct")[0].args.memoryId, "mem-b");
  assert.equal(s.savedLines.value[0].content, "Has two dogs");
  // Only the newest timer counts: every change restarted it.
  assert.equal(c.timers.filter((x) => x.live).length, 1);
  c.fire();
  assert.deepEqual(s.savedLines.value, []);
});

test("an app that asks the same question twice moves on; with none left the interview is exhausted", async () => {
  const c = app({ questions: { about_you: ["Same?", "same? "], work_study: ["Work?"] } });
  const s = make(c);
  await s.open();
  await answer(s, "first answer");
  assert.equal(s.state.value.topic, "work_study");
  const d = app({ questions: { about_you: ["Only?"] } });
  const t2 = make(d);
  for (const x of TOPICS.slice(1)) t2.toggleTopic(x);
  await t2.open();
  await answer(t2, "first answer");
  assert.equal(t2.state.value.status, "exhausted");
});

test("Stop & save keeps the question; reopening shows it with the resume badge, Done removes the badge", async () => {
  const c = app({ questions: { about_you: three("About") } });
  const s = make(c);
  await s.open();
  await answer(s, "I live in Porto");
  await s.stopAndSave();
  assert.equal(s.state.value.status, "closed");
  assert.equal(s.paused.value, true);
  assert.deepEqual(JSON.parse(c.store["tolvar.interview.resumeState"]), { topic: "about_you", question: "About two?", questionIndex: 2, savedCount: 0 });
  assert.equal(c.stored().question, "About two?");
  const asks = c.named("interview_next").length;
  await s.open();
  assert.equal(s.state.value.question, "About two?");
  assert.equal(c.named("interview_next").length, asks, "the kept question is asked again, not fetched");
  assert.equal(s.paused.value, false);
  assert.ok(s.resume.value);
  await s.finish();
  s.close();
  assert.equal(s.state.value.status, "closed");
  assert.equal(s.resume.value, null);
  assert.equal(c.store["tolvar.interview.resumeState"], undefined);
});

test("Don't ask me about this on the last topic gives the summary; all blocked offers to ask again", async () => {
  const c = app({ questions: { goals: ["Goal?"] }, progress: { done: TOPICS.slice(0, 6), blocked: [], counts: {}, saved: [] } });
  const s = make(c);
  await s.open();
  assert.equal(s.state.value.topic, "goals");
  await s.dontAsk();
  assert.equal(s.state.value.status, "summary");
  assert.equal(s.noticeText(), "Tolvar will not ask about Goals and things to remember.");
  s.close();
  const d = app({ progress: { done: [], blocked: TOPICS, counts: {}, saved: [] } });
  const b = make(d);
  await b.open();
  assert.equal(b.state.value.status, "allBlocked");
  const e = app({ progress: { done: TOPICS, blocked: [], counts: {}, saved: [] }, questions: { about_you: ["Again?"] } });
  const u = make(e);
  await u.open();
  assert.equal(u.state.value.status, "offerUpdate");
  await u.updateKnown();
  assert.equal(u.state.value.question, "Again?");
  assert.deepEqual([e.stored().done, e.stored().completedOnce], [[], true]);
});

test("failures: opening, asking and reading each land where they happened; a late read is dropped", async () => {
  const a = make(app({ fail: { interview_progress_get: { kind: "store_unavailable" } } }), { errorText: (e) => e.kind });
  await a.open();
  assert.deepEqual(a.state.value, { status: "readFailed", message: "Tolvar could not open the interview: store_unavailable" });
  const b = make(app({ fail: { interview_next: { kind: "model_unavailable" } } }), { errorText: (e) => e.kind });
  await b.open();
  assert.deepEqual(b.state.value, { status: "blocked", kind: "model", message: "model_unavailable" });
  const c = app({ questions: { about_you: three("About") }, fail: { chat_remember_text: { kind: "engine_failure" } } });
  const s = make(c, { errorText: (e) => e.kind });
  await s.open();
  await answer(s, "I live in Porto");
  assert.deepEqual([s.state.value.status, s.state.value.answer, s.state.value.error], ["asking", "I live in Porto", "Tolvar could not read that answer: engine_failure"]);
  let release;
  const d = app({ questions: { about_you: three("About") } });
  const call = d.call;
  d.call = (cmd, args) => (cmd === "chat_remember_text" ? new Promise((r) => { release = () => r([{ candidateId: "z", content: "Late" }]); }) : call(cmd, args));
  const late = make(d);
  await late.open();
  late.setAnswer("I live in Porto");
  const reading = late.submit();
  await settle();
  late.pause();
  release();
  await reading;
  await settle();
  assert.equal(late.state.value.status, "closed");
  assert.deepEqual(late.savedLines.value, []);
  assert.equal(d.named("memory_accept_candidate").length, 0, "nothing from the late read was saved");
});
