// The interview run: opening from the kept progress, asking topic by topic
// (with the next question fetched while an answer is read), reading typed
// and spoken answers into saved lines, cards and unsure cards, pausing,
// stopping and the summary. Every user step bumps the generation; an answer that comes back
// for an older one is dropped. Progress writes fail silently: the next step
// writes the whole record again.
import { signal, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import {
  TOPICS, QUESTIONS_PER_TOPIC, SAVED_LINES_CLEAR_MS, topicKind, isUnclear, givesOwnName, statesName,
  normalizeProgress, remainingTopics, openTopics, firstTopic, nextTopicAfter, readSelected, readResume, summaryGroups, sameQuestion,
  cutAnswer, questionNumber,
} from "./interview-rules.js";
import { decisionText, validMemoryText } from "./memory-rules.js";
import { KEYS } from "../state/storage.js";

const SELECTED_KEY = KEYS.interviewTopics;
const RESUME_KEY = KEYS.interviewResume;

const OPEN_STATES = new Set(["asking", "reading", "cards"]);

export function createInterviewStore(client, {
  texts = () => ({}),
  memoryTexts = () => ({}),
  errorText = (e) => (typeof e === "string" ? e : e?.kind ?? "error"),
  loadHome = () => {},
  memoryLink = () => {},
  openModels = () => {},
  storage = { get: () => null, set: () => {}, remove: () => {} },
  now = () => Date.now(),
  uuid = () => crypto.randomUUID(),
} = {}) {
  const s = {
    state: signal({ status: "closed" }),
    progress: signal(normalizeProgress({})),
    selected: signal(readSelected(storage.get(SELECTED_KEY))),
    resume: signal(readResume(storage.get(RESUME_KEY))),
    paused: signal(false), unclear: signal(false), notice: signal(null), prefetching: signal(false),
    topicsOpen: signal(false), moreOpen: signal(false),
    savedLines: signal([]), unsure: signal([]),
    // The cards of a spoken answer, while the state is `cards`.
    cards: signal([]),
  };
  const t = () => texts();
  const call = (cmd, args = {}) => client.call(cmd, args);
  let gen = 0;
  let serial = 0;
  let prefetchSerial = 0;
  let learned = [];
  let recent = {};
  let noQuestion = new Set();
  let lastQuestion = null;
  let source = "memory";
  let pendingPause = null;
  let clearTimer = null;
  let readCancel = 0;
  // Nothing was kept from the last answer: talk mode moves on from it.
  let nothingKept = false;

  s.source = () => source;
  s.questionSerial = () => serial;
  const progress = () => s.progress.peek();
  const setProgress = (change) => { s.progress.value = { ...progress(), ...change }; };
  const saveProgress = () => call("interview_progress_set", { progress: progress() }).catch(() => {});
  const clearNotices = () => batch(() => { s.unclear.value = false; s.notice.value = null; });

  // Saved lines clear a while after the last change, once all are settled.
  const restartClear = () => {
    if (clearTimer !== null) client.clearTimer(clearTimer);
    clearTimer = client.setTimer(() => {
      clearTimer = null;
      if (s.savedLines.peek().every((l) => l.state === "saved")) s.savedLines.value = [];
    }, SAVED_LINES_CLEAR_MS);
  };
  const setLines = (lines) => { s.savedLines.value = lines; restartClear(); };
  const updateLine = (id, change) => setLines(s.savedLines.peek().map((l) => (l.candidateId === id ? { ...l, ...change } : l)));
  const updateCard = (id, change) => {
    const apply = (list) => list.map((c) => (c.candidateId === id ? { ...c, ...change } : c));
    batch(() => {
      s.unsure.value = apply(s.unsure.peek());
      s.cards.value = apply(s.cards.peek());
    });
  };
  const dropCard = (id) => {
    batch(() => {
      s.unsure.value = s.unsure.peek().filter((c) => c.candidateId !== id);
      s.cards.value = s.cards.peek().filter((c) => c.candidateId !== id);
    });
  };

  const reject = (id) => call("memory_decide_candidate", { candidateId: id, decision: "reject", editedContent: null }).catch(() => {});
  // One after another, errors ignored; a spoken answer's cards too unless
  // only the unsure list is meant.
  const dismissPending = async (unsureOnly = false) => {
    const pending = [...s.unsure.peek(), ...(unsureOnly ? [] : s.cards.peek())].filter((c) => c.state !== "saved");
    batch(() => {
      s.unsure.value = [];
      if (!unsureOnly) s.cards.value = [];
    });
    for (const c of pending) await reject(c.candidateId);
  };
  // A saved line's Undo and Edit need the memory's id; this accept answers
  // it, where the decision command answers the version it wrote.
  const acceptForId = async (candidateId, keepBoth = false) => {
    const got = await call("memory_accept_candidate", { candidateId, ...(keepBoth ? { keepBoth: true } : {}) });
    return typeof got?.memoryId === "string" && got.memoryId ? got.memoryId : null;
  };
  const couldNotSave = (e) => t().couldNotSave + (decisionText(e, memoryTexts()) ?? errorText(e));
  const recordSaved = (topic, text, memoryId) => {
    learned.push({ topic, text });
    setProgress({ saved: [...progress().saved, { topic, memoryId }] });
  };

  const asking = (topic, question, answer = "", error = null) => {
    s.state.value = { status: "asking", topic, question, answer, error };
  };

  s.open = async (from = "memory") => {
    if (s.state.peek().status !== "closed") return;
    source = from;
    batch(() => {
      s.paused.value = false;
      clearNotices();
      s.topicsOpen.value = false;
      s.moreOpen.value = false;
      s.state.value = { status: "loading" };
    });
    if (pendingPause) {
      await pendingPause;
      if (s.state.peek().status !== "loading") return;
    }
    const g = ++gen;
    let stored;
    try {
      stored = await call("interview_progress_get");
    } catch (e) {
      if (g === gen) s.state.value = { status: "readFailed", message: t().openFailed + errorText(e) };
      return;
    }
    if (g !== gen) return;
    const p = normalizeProgress(stored);
    s.progress.value = p;
    learned = [];
    recent = {};
    noQuestion = new Set();
    if (p.current && p.question) {
      serial += 1;
      lastQuestion = p.question;
      asking(p.current, p.question);
    } else if (openTopics(p).length && !remainingTopics(p).length) s.state.value = { status: "offerUpdate" };
    else if (!remainingTopics(p).length) s.state.value = { status: "allBlocked" };
    else await askTopic(firstTopic(p, s.selected.peek()), []);
  };

  // Asks about a topic; a question fetched in advance for it is used when it is new.
  async function askTopic(topic, rec, prefetched = null) {
    const g = gen;
    let answer = null;
    if (prefetched && prefetched.topic === topic) {
      const got = await prefetched.result;
      if (g !== gen) return;
      const v = got.ok ? got.value : null;
      if ((v?.status === "question" && typeof v.text === "string" && !sameQuestion(v.text, lastQuestion)) || v?.status === "memoryOff") answer = v;
    }
    if (!answer) {
      try {
        answer = await call("interview_next", { topic, recent: rec });
      } catch (e) {
        if (g === gen) s.state.value = { status: "blocked", kind: "model", message: errorText(e) };
        return;
      }
      if (g !== gen) return;
    }
    if (answer?.status === "memoryOff") {
      s.state.value = { status: "blocked", kind: "memoryOff" };
      return;
    }
    const text = answer?.status === "question" && typeof answer.text === "string" ? answer.text.trim() : "";
    if (!text || sameQuestion(text, lastQuestion)) {
      noQuestion.add(topic);
      const next = remainingTopics(progress()).find((x) => s.selected.peek().includes(x) && !noQuestion.has(x));
      if (!next) {
        s.state.value = { status: "exhausted" };
        return;
      }
      s.state.value = { status: "movingOn" };
      await askTopic(next, recent[next] ?? []);
      return;
    }
    noQuestion = new Set();
    nothingKept = false;
    serial += 1;
    lastQuestion = text;
    batch(() => {
      asking(topic, text);
      setProgress({ current: topic, question: text });
    });
    saveProgress();
  }

  function prefetchFor(topic, question, answer) {
    const count = progress().counts[topic] ?? 0;
    const next = count + 1 >= QUESTIONS_PER_TOPIC
      ? { topic: nextTopicAfter(progress(), s.selected.peek(), topic), recent: [] }
      : { topic, recent: [...(recent[topic] ?? []), { question, answer }] };
    if (!next.topic) return null;
    const mine = ++prefetchSerial;
    s.prefetching.value = true;
    const result = call("interview_next", { topic: next.topic, recent: next.recent })
      .then((value) => ({ ok: true, value }), () => ({ ok: false }))
      .finally(() => { if (mine === prefetchSerial) s.prefetching.value = false; });
    return { topic: next.topic, result };
  }

  async function advance(topic, question, answer, prefetched, answered = true) {
    if (answered) recent[topic] = [...(recent[topic] ?? []), { question, answer }];
    const count = Math.min((progress().counts[topic] ?? 0) + 1, QUESTIONS_PER_TOPIC);
    const p = progress();
    setProgress({
      counts: { ...p.counts, [topic]: count },
      done: count >= QUESTIONS_PER_TOPIC && !p.done.includes(topic) ? [...p.done, topic] : p.done,
      current: null, question: null,
    });
    saveProgress();
    if (count < QUESTIONS_PER_TOPIC) return askTopic(topic, recent[topic], prefetched);
    const next = nextTopicAfter(progress(), s.selected.peek(), topic);
    return next ? askTopic(next, [], prefetched) : showSummary();
  }

  s.setAnswer = (text) => {
    const st = s.state.peek();
    if (st.status !== "asking") return;
    s.unclear.value = false;
    s.state.value = { ...st, answer: cutAnswer(text) };
  };

  s.submit = async () => {
    const st = s.state.peek();
    if (st.status !== "asking") return;
    const text = st.answer.trim();
    if (isUnclear(text)) {
      s.unclear.value = true;
      return;
    }
    await readAnswer(st, text, false);
  };

  // Reads one answer: typed while asking; spoken while asking, or while a
  // spoken answer's cards are shown, whose new cards join them. Answers
  // {error} when the reading failed, else {}.
  async function readAnswer(st, text, spoken) {
    clearNotices();
    const g = ++gen;
    const cancelAt = readCancel;
    const { topic, question } = st;
    const adding = st.status === "cards";
    const autoBefore = adding ? st.autoSaved : 0;
    const backTo = () => (adding ? { ...st } : { status: "asking", topic, question, answer: st.answer, error: null });
    const stale = () => g !== gen || cancelAt !== readCancel;
    batch(() => {
      s.savedLines.value = [];
      s.state.value = { status: "reading", topic, question, answer: adding ? st.answer : text };
    });
    const dismissed = dismissPending(true);
    const prefetched = spoken ? null : prefetchFor(topic, question, text);
    let candidates;
    try {
      candidates = await call("chat_remember_text", { text, kind: topicKind(topic) });
    } catch (e) {
      const error = t().readFailedAnswer + errorText(e);
      // A spoken answer's failure is talk mode's to show.
      if (!stale()) s.state.value = adding || spoken ? backTo() : { ...backTo(), error };
      return { error };
    }
    await dismissed;
    if (stale()) return {};
    candidates = Array.isArray(candidates) ? candidates : [];
    if (!givesOwnName(question, text)) {
      const naming = candidates.filter((c) => statesName(c.content));
      candidates = candidates.filter((c) => !statesName(c.content));
      for (const c of naming) {
        await (c.memoryId ? call("memory_forget", { entityKind: "memory", entityId: c.memoryId }).catch(() => {}) : reject(c.candidateId));
      }
      if (stale()) return {};
    }
    if (!candidates.length) {
      if (adding) {
        s.state.value = backTo();
        return {};
      }
      s.unsure.value = [];
      nothingKept = true;
      await advance(topic, question, text, prefetched);
      if (g === gen && s.state.peek().status === "asking") s.notice.value = { kind: "nothingKept" };
      return {};
    }
    const cards = [];
    const lines = [];
    for (const c of candidates) {
      const card = { candidateId: c.candidateId, topic, content: c.content, kind: c.kind ?? topicKind(topic), state: "pending", error: null,
        draft: c.content, conflict: c.conflict ?? null };
      if (c.sensitive || c.askFirst || c.conflict) {
        cards.push(card);
        continue;
      }
      if (c.already) continue;
      let memoryId = c.memoryId ?? null;
      if (!memoryId) {
        try {
          memoryId = await acceptForId(c.candidateId);
        } catch (e) {
          if (stale()) return {};
          cards.push({ ...card, error: couldNotSave(e) });
          continue;
        }
        if (stale()) return {};
      }
      const id = typeof memoryId === "string" && memoryId ? memoryId : null;
      lines.push({ candidateId: c.candidateId, memoryId: id, content: c.content, kind: card.kind, topic, state: "saved", draft: c.content, error: null });
      recordSaved(topic, c.content, id ?? c.candidateId);
    }
    if (lines.length) loadHome();
    saveProgress();
    if (spoken && (cards.length || adding)) {
      batch(() => {
        setLines(lines);
        s.cards.value = [...(adding ? s.cards.peek() : []), ...cards];
        s.state.value = { status: "cards", topic, question, answer: adding ? st.answer : text, autoSaved: autoBefore + lines.length };
      });
      return {};
    }
    batch(() => {
      setLines(lines);
      s.unsure.value = cards;
    });
    await advance(topic, question, text, prefetched);
    return {};
  }
  async function showSummary() {
    setProgress({ current: null, question: null });
    saveProgress();
    s.state.value = { status: "summary", groups: summaryGroups(learned, t()) };
  }

  s.skip = async () => {
    const st = s.state.peek();
    if (!OPEN_STATES.has(st.status)) return;
    ++gen;
    clearNotices();
    await dismissPending();
    const next = nextTopicAfter(progress(), s.selected.peek(), st.topic);
    setProgress({ current: null, question: null });
    if (next) await askTopic(next, recent[next] ?? []);
    else await showSummary();
  };

  s.dontAsk = async () => {
    const st = s.state.peek();
    if (!OPEN_STATES.has(st.status)) return;
    ++gen;
    s.moreOpen.value = false;
    await dismissPending();
    const p = progress();
    setProgress({ blocked: [...p.blocked.filter((x) => x !== st.topic), st.topic], done: p.done.filter((x) => x !== st.topic), current: null, question: null });
    saveProgress();
    s.notice.value = { kind: "blocked", topic: st.topic };
    const selected = s.selected.peek();
    const next = nextTopicAfter(progress(), selected, st.topic) ?? remainingTopics(progress()).find((x) => selected.includes(x));
    if (next) await askTopic(next, recent[next] ?? []);
    else await showSummary();
  };

  s.pause = () => {
    const st = s.state.peek();
    ++gen;
    const topic = st.topic ?? null;
    const question = st.question ?? null;
    batch(() => {
      clearNotices();
      s.savedLines.value = [];
      s.topicsOpen.value = false;
      s.moreOpen.value = false;
      s.state.value = { status: "closed" };
      s.paused.value = true;
    });
    pendingPause = (async () => {
      await dismissPending();
      if (topic && question) setProgress({ current: topic, question });
      await saveProgress();
    })().finally(() => { pendingPause = null; });
    return pendingPause;
  };

  s.stopAndSave = async () => {
    const st = s.state.peek();
    if (!OPEN_STATES.has(st.status)) return;
    let any = false;
    for (const c of [...s.unsure.peek(), ...s.cards.peek()].filter((x) => x.state !== "saved" && !x.conflict)) {
      try {
        const id = await acceptForId(c.candidateId);
        updateCard(c.candidateId, { state: "saved" });
        recordSaved(c.topic, c.content, typeof id === "string" && id ? id : c.candidateId);
        any = true;
      } catch {
        // Left for the review.
      }
    }
    if (any) loadHome();
    if (st.topic && st.question) {
      const resume = { topic: st.topic, question: st.question, questionIndex: questionNumber(progress(), st.topic), savedCount: progress().saved.length };
      storage.set(RESUME_KEY, JSON.stringify(resume));
      s.resume.value = resume;
    }
    s.unsure.value = s.unsure.peek().filter((c) => c.state !== "saved");
    s.cards.value = [];
    return s.pause();
  };

  s.finish = async () => {
    ++gen;
    s.moreOpen.value = false;
    await dismissPending();
    await showSummary();
  };

  s.done = () => {
    ++gen;
    batch(() => {
      s.savedLines.value = [];
      s.topicsOpen.value = false;
      s.moreOpen.value = false;
      s.state.value = { status: "closed" };
    });
    dismissPending();
    storage.remove(RESUME_KEY);
    s.resume.value = null;
  };

  s.close = () => {
    const status = s.state.peek().status;
    if (status === "closed") return null;
    if (status === "summary") return s.done();
    if (OPEN_STATES.has(status)) return s.pause();
    ++gen;
    batch(() => {
      clearNotices();
      s.topicsOpen.value = false;
      s.state.value = { status: "closed" };
    });
    return dismissPending();
  };

  s.retry = async () => {
    await s.close();
    return s.open(source);
  };
  s.openMemory = () => {
    memoryLink("home");
    s.done();
  };
  s.goModels = () => {
    s.close();
    openModels();
  };

  s.updateKnown = async () => {
    ++gen;
    setProgress({ done: [], counts: {}, current: null, question: null, completedOnce: true });
    learned = [];
    recent = {};
    saveProgress();
    const topic = firstTopic(progress(), s.selected.peek());
    if (topic) await askTopic(topic, []);
    else s.state.value = { status: "allBlocked" };
  };

  s.askAllAgain = async () => {
    ++gen;
    setProgress({ blocked: [] });
    saveProgress();
    const topic = firstTopic(progress(), s.selected.peek());
    if (topic) await askTopic(topic, []);
    else s.state.value = { status: "offerUpdate" };
  };

  s.toggleTopic = (topic) => {
    const now = s.selected.peek();
    const next = now.includes(topic) ? now.filter((x) => x !== topic) : TOPICS.filter((x) => x === topic || now.includes(x));
    if (!next.length) return false;
    s.selected.value = next;
    storage.set(SELECTED_KEY, JSON.stringify(next));
    return true;
  };

  // Unsure cards.
  const findCard = (id) => s.unsure.peek().find((c) => c.candidateId === id) ?? s.cards.peek().find((c) => c.candidateId === id);
  // A spoken answer's card stays shown as saved; an unsure card becomes a saved line.
  const isUnsure = (id) => s.unsure.peek().some((c) => c.candidateId === id);
  const toLine = (c, memoryId, content) => setLines([...s.savedLines.peek(),
    { candidateId: c.candidateId, memoryId, content, kind: c.kind, topic: c.topic, state: "saved", draft: content, error: null }]);

  s.acceptCard = async (id) => {
    const c = findCard(id);
    if (!c || c.state === "saving" || c.state === "saved") return;
    updateCard(id, { state: "saving", error: null });
    try {
      const memoryId = await acceptForId(id, !!c.conflict);
      if (isUnsure(id)) {
        dropCard(id);
        toLine(c, memoryId, c.content);
      } else updateCard(id, { state: "saved", error: null });
      recordSaved(c.topic, c.content, memoryId ?? id);
      saveProgress();
      loadHome();
    } catch (e) {
      updateCard(id, { state: "pending", error: couldNotSave(e) });
    }
  };

  s.replaceCard = async (id) => {
    const c = findCard(id);
    if (!c?.conflict || c.state === "saving") return;
    updateCard(id, { state: "saving", error: null });
    try {
      await call("memory_keep_brought_version", { candidateId: id, memoryId: c.conflict.memoryId, editedContent: null });
      if (isUnsure(id)) dropCard(id);
      else updateCard(id, { state: "saved", error: null });
      recordSaved(c.topic, fill(t().replacedText, { text: c.content, old: c.conflict.text }), c.conflict.memoryId);
      saveProgress();
      loadHome();
    } catch (e) {
      updateCard(id, { state: "pending", error: couldNotSave(e) });
    }
  };

  s.editCard = (id) => updateCard(id, { state: "editing", draft: findCard(id)?.content ?? "", error: null });
  s.setCardDraft = (id, draft) => updateCard(id, { draft });
  s.cancelCardEdit = (id) => updateCard(id, { state: "pending", error: null });
  s.saveCardEdit = async (id) => {
    const c = findCard(id);
    if (!c || c.state !== "editing" || !validMemoryText(c.draft)) return;
    const text = c.draft.trim();
    updateCard(id, { state: "saving" });
    try {
      const got = await call("memory_decide_candidate", { candidateId: id, decision: "edit", editedContent: text });
      if (isUnsure(id)) {
        dropCard(id);
        // An edited card's line has no undo: the app answers no memory to forget by it.
        toLine(c, null, text);
      } else updateCard(id, { state: "saved", content: text, error: null });
      recordSaved(c.topic, text, typeof got === "string" && got ? got : id);
      saveProgress();
      loadHome();
    } catch (e) {
      updateCard(id, { state: "editing", error: couldNotSave(e) });
    }
  };

  s.dismissCard = async (id) => {
    const st = s.state.peek();
    const spokenCard = !isUnsure(id) && st.status === "cards";
    dropCard(id);
    const rejected = reject(id);
    if (spokenCard && !s.cards.peek().length) {
      // The last card gone: on with something saved, else the same question again.
      if (st.autoSaved > 0) {
        s.cards.value = [];
        await advance(st.topic, st.question, st.answer, null);
      } else {
        nothingKept = true;
        asking(st.topic, st.question, st.answer);
      }
    }
    await rejected;
  };

  // "Save all": the pending cards that need no decision, one by one.
  s.saveAll = async () => {
    for (const c of s.cards.peek().filter((x) => x.state === "pending" && !x.conflict)) await s.acceptCard(c.candidateId);
  };
  s.conflictsLeft = () => s.cards.peek().filter((c) => c.conflict && c.state !== "saved").length;
  s.conflictsText = (n) => `${n} ${n === 1 ? t().needsOne : t().needsMany}${t().needsDecision}`;

  // "Next question" with the cards shown: what was not saved is dismissed.
  s.nextQuestion = async () => {
    const st = s.state.peek();
    if (st.status !== "cards") return;
    ++gen;
    await dismissPending();
    await advance(st.topic, st.question, st.answer, null);
  };

  // What talk mode is offered: the open question, spoken answers, skipping
  // the question (counted as asked), whether the cards are settled, and
  // cancelling a running read.
  const settledCards = () => {
    const cards = s.cards.peek();
    return s.state.peek().status === "cards" ? cards.length > 0 && cards.every((c) => c.state === "saved") : nothingKept;
  };
  s.talk = {
    question: () => (OPEN_STATES.has(s.state.peek().status) ? s.state.peek().question : null),
    serial: () => serial,
    give: async (text) => {
      const st = s.state.peek();
      if (st.status !== "asking" && st.status !== "cards") return { error: t().readFailedAnswer };
      const answer = cutAnswer(String(text ?? "")).trim();
      if (st.status === "asking" && isUnclear(answer)) {
        s.unclear.value = true;
        return {};
      }
      return readAnswer(st, answer, true);
    },
    skipQuestion: async () => {
      const st = s.state.peek();
      if (!OPEN_STATES.has(st.status)) return;
      ++gen;
      clearNotices();
      await dismissPending();
      await advance(st.topic, st.question, "", null, false);
    },
    settled: settledCards,
    cardsShown: () => s.state.peek().status === "cards",
    advance: async () => {
      const st = s.state.peek();
      if (!OPEN_STATES.has(st.status) || st.status === "reading") return;
      ++gen;
      await dismissPending();
      await advance(st.topic, st.question, st.answer ?? "", null);
    },
    nothingKept: () => (s.notice.peek()?.kind === "nothingKept" ? t().nothingKept : null),
    cancelRead: () => {
      const st = s.state.peek();
      if (st.status !== "reading") return;
      readCancel += 1;
      ++gen;
      asking(st.topic, st.question, "");
    },
  };

  // Saved lines.
  const findLine = (id) => s.savedLines.peek().find((l) => l.candidateId === id);
  s.undoLine = async (id) => {
    const l = findLine(id);
    if (!l?.memoryId || l.state !== "saved") return;
    updateLine(id, { state: "undoing", error: null });
    try {
      await call("memory_forget", { entityKind: "memory", entityId: l.memoryId });
    } catch (e) {
      updateLine(id, { state: "saved", error: t().couldNotUndo + errorText(e) });
      return;
    }
    setLines(s.savedLines.peek().filter((x) => x.candidateId !== id));
    const at = learned.findIndex((x) => x.topic === l.topic && x.text === l.content);
    if (at >= 0) learned.splice(at, 1);
    setProgress({ saved: progress().saved.filter((x) => x.memoryId !== l.memoryId) });
    saveProgress();
    loadHome();
  };
  s.editLine = (id) => updateLine(id, { state: "editing", draft: findLine(id)?.content ?? "", error: null });
  s.setLineDraft = (id, draft) => updateLine(id, { draft });
  s.cancelLineEdit = (id) => updateLine(id, { state: "saved", error: null });
  s.saveLineEdit = async (id) => {
    const l = findLine(id);
    if (!l?.memoryId || l.state !== "editing" || !validMemoryText(l.draft)) return;
    const text = l.draft.trim();
    updateLine(id, { state: "saving", error: null });
    try {
      await call("memory_correct", { memoryId: l.memoryId, content: text, kind: l.kind, effectiveFrom: new Date(now()).toISOString(), reason: null, requestId: uuid() });
    } catch (e) {
      updateLine(id, { state: "editing", error: couldNotSave(e) });
      return;
    }
    const item = learned.find((x) => x.topic === l.topic && x.text === l.content);
    if (item) item.text = text;
    updateLine(id, { state: "saved", content: text, draft: text });
    loadHome();
  };

  s.noticeText = () => {
    const n = s.notice.value;
    if (!n) return null;
    if (n.kind === "blocked") return fill(t().willNotAsk, { topic: t().topics[n.topic] });
    if (n.kind === "text") return n.text;
    return t().nothingKept;
  };
  return s;
}
