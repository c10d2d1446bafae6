// node --test: the bring sheet's rules (ticks, status lines, the paste
// limit) and its steps against a scripted app: pick, copy, paste, review,
// accept all, conflicts, and late or failed readings.
import test from "node:test";
import assert from "node:assert/strict";
import { cardsFrom, reviewLines, validPaste, pasteTooLong, acceptAllCount, cardMeta, whereLine } from "./bring-rules.js";
import { createBringStore } from "./bring-store.js";
import t from "../strings/en/bring.js";
import mt from "../strings/en/memory.js";

const PREVIEW = {
  proposals: [
    { candidateId: "new", content: "Lives in Porto", known: null },
    { candidateId: "same", content: "Has a cat", known: { memoryId: "m1", relation: "same", text: "Has a cat" } },
    { candidateId: "conf", content: "Prefers tea", known: { memoryId: "m2", relation: "conflict", text: "Prefers coffee" } },
  ],
  conversation: false, skippedLines: 2, refusedLines: 1, memoryInChats: false,
};

function app(answers = {}) {
  const calls = [];
  const timers = [];
  return {
    calls, timers,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    call: async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (typeof a === "function") return a(args);
      if (a && a.fail) throw a.fail;
      return a ?? null;
    },
    setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length; },
    clearTimer: (h) => { timers[h - 1].live = false; },
  };
}
const make = (client, over = {}) => createBringStore(client, { texts: () => t, memoryTexts: () => mt, errorText: (e) => e?.kind ?? String(e), ...over });
async function toReview(s, text = "- Lives in Porto") {
  s.open();
  s.chooseApp("claude");
  s.next();
  s.setText(text);
  await s.read();
}

test("rules: only unknown proposals start ticked; lines, limits and names", () => {
  const cards = cardsFrom(PREVIEW);
  assert.deepEqual(cards.map((c) => [c.candidateId, c.ticked, c.knownRelation]), [["new", true, null], ["same", false, "same"], ["conf", false, "conflict"]]);
  assert.equal(acceptAllCount(cards), 1);
  assert.deepEqual(reviewLines({ cards, conversation: true, skipped: 2, refused: 1, memoryInChats: false }, "other", t).map((l) => l.text), [
    "Tolvar found 3 things to keep from the other app. Nothing is saved until you choose Accept.",
    t.conversation,
    "2 lines were too long to keep as one memory and were left out. Split them into shorter lines and bring them again.",
    "1 line held something Tolvar never keeps, such as a password or card number. It was left out.",
    t.memoryInChatsOff,
  ]);
  assert.deepEqual(reviewLines({ cards: [], skipped: 0, refused: 0, memoryInChats: true }, "claude", t), [{ role: "alert", text: t.foundNothing }]);
  assert.equal(reviewLines({ cards: [{ ...cards[0], state: "saved" }], memoryInChats: true }, "gemini", t)[0].text, "1 memory saved from Gemini.");
  assert.equal(cardMeta(cards[1], "chatgpt", t), "From ChatGPT. Tolvar already keeps this.");
  assert.equal(cardMeta(cards[0], "other", t), "From another AI app");
  assert.equal(whereLine("copilot", t), "Open a new chat in Copilot, paste the prompt and send it.");
  assert.equal(whereLine("other", t), t.whereOther);
  assert.equal(pasteTooLong("x".repeat(20000)), false);
  assert.equal(validPaste("x".repeat(20001)), false);
  assert.equal(validPaste("   "), false);
  // The limit is UTF-16 length: 10,001 emoji are 20,002 units.
  assert.equal(pasteTooLong("😀".repeat(10001)), true);
});

test("steps: pick, copy, paste, review; the source and text go as given", async () => {
  const c = app({ chat_bring_memories: PREVIEW });
  const copied = [];
  const s = make(c, { copy: async (text) => { copied.push(text); } });
  s.open();
  s.next();
  assert.equal(s.sheet.value.state, "pick", "no app, no next");
  s.chooseApp("claude");
  assert.equal(await s.copyPrompt(), true);
  assert.deepEqual(copied, [t.prompt]);
  assert.equal(s.copyState.value, "copied");
  assert.equal(c.timers[0].ms, 4000);
  c.timers[0].fn();
  assert.equal(s.copyState.value, "idle");
  s.next();
  assert.deepEqual(s.sheet.value, { state: "paste", app: "claude", text: "", error: null });
  await s.read();
  assert.equal(s.sheet.value.error.text, t.emptyPaste);
  assert.equal(c.named("chat_bring_memories").length, 0);
  s.setText("- Lives in Porto");
  await s.read();
  assert.deepEqual(c.named("chat_bring_memories")[0].args, { text: "- Lives in Porto", source: "claude" });
  assert.equal(s.sheet.value.state, "review");
  s.changeWords();
  assert.deepEqual(s.sheet.value, { state: "paste", app: "claude", text: "- Lives in Porto", error: null });
  s.back();
  assert.equal(s.sheet.value.state, "pick");
  const f = make(app(), { copy: async () => { throw new Error("no clipboard"); } });
  f.open();
  f.chooseApp("other");
  assert.equal(await f.copyPrompt(), false);
  assert.equal(f.copyState.value, "failed");
});

test("accept all takes only ticked cards; a conflict keeps the new version; the last dismissal closes", async () => {
  const c = app({ chat_bring_memories: PREVIEW, memory_decide_candidate: "v1" });
  let homes = 0;
  const s = make(c, { loadHome: () => { homes += 1; } });
  await toReview(s);
  s.toggle("conf");
  await s.acceptAll();
  assert.deepEqual(c.named("memory_decide_candidate").map((x) => [x.args.candidateId, x.args.decision]), [["new", "accept"]]);
  assert.deepEqual(c.named("memory_keep_brought_version").map((x) => x.args), [{ candidateId: "conf", memoryId: "m2", editedContent: null }]);
  assert.deepEqual(s.sheet.value.cards.map((x) => x.state), ["saved", "pending", "saved"]);
  assert.equal(homes, 2);
  await s.dismiss("same");
  assert.deepEqual(s.sheet.value.cards.map((x) => x.candidateId), ["new", "conf"]);
  const d = make(app({ chat_bring_memories: { proposals: [PREVIEW.proposals[0]] } }));
  await toReview(d);
  await d.dismiss("new");
  assert.equal(d.sheet.value.state, "closed");
});

test("card failures stay on the card; an edit of a conflict keeps the edited new version", async () => {
  const c = app({ chat_bring_memories: PREVIEW, memory_decide_candidate: { fail: { kind: "write_blocked", reason: "the store is read-only" } } });
  const s = make(c);
  await toReview(s);
  await s.accept("new");
  assert.deepEqual([s.sheet.value.cards[0].state, s.sheet.value.cards[0].error], ["failed", "save_failed"]);
  await s.dismiss("same");
  assert.equal(s.sheet.value.cards[1].error, "Nothing was saved: the store is read-only.");
  s.edit("conf");
  s.setDraft("conf", " Prefers green tea ");
  await s.saveEdit("conf");
  assert.deepEqual(c.named("memory_keep_brought_version")[0].args, { candidateId: "conf", memoryId: "m2", editedContent: "Prefers green tea" });
  assert.deepEqual([s.sheet.value.cards[2].state, s.sheet.value.cards[2].content], ["saved", "Prefers green tea"]);
});

test("readings: errors stay on step 2; a reading that comes back after closing is dropped", async () => {
  for (const [kind, want] of [["model_unavailable", t.needsModel], ["engine_crashed", t.readStopped], ["engine_failure", t.readStopped], ["odd", "odd"]]) {
    const s = make(app({ chat_bring_memories: { fail: { kind } } }));
    await toReview(s);
    assert.deepEqual([s.sheet.value.state, s.sheet.value.text, s.sheet.value.error.text], ["paste", "- Lives in Porto", want], kind);
    assert.equal(s.reading.value, false);
  }
  let release;
  const c = app({ chat_bring_memories: () => new Promise((r) => { release = () => r(PREVIEW); }) });
  const s = make(c);
  s.open();
  s.chooseApp("gemini");
  s.next();
  s.setText("- a");
  const reading = s.read();
  await s.read();
  assert.equal(c.named("chat_bring_memories").length, 1, "one reading at a time");
  s.close();
  s.open();
  release();
  await reading;
  assert.equal(s.sheet.value.state, "pick");
});
