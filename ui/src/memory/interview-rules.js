// The interview's pure rules: the seven topics, which answers are unclear,
// when an answer gives the person's own name, the progress line and bar,
// and the two records kept in local storage. No signals, no commands.
import { fill } from "../strings/language.js";

export const QUESTIONS_PER_TOPIC = 3;
export const MAX_ANSWER = 500;
export const SAVED_LINES_CLEAR_MS = 8000;
export const TOPICS = ["about_you", "work_study", "people", "routines", "preferences", "personality", "goals"];
const PREFERENCE_TOPICS = new Set(["preferences", "personality"]);

export const topicKind = (topic) => (PREFERENCE_TOPICS.has(topic) ? "preference" : "assertion");
export const isTopic = (topic) => TOPICS.includes(topic);

// Fillers, transcription markers and near-empty texts say nothing to read.
const FILLER = /^(?:uh+|um+|err+|\[(?:inaudible|noise|silence|blank_audio|music|unclear)\]|<[^]*>)$/u;
export function isUnclear(answer) {
  const text = String(answer ?? "").trim();
  if (!text) return true;
  if (FILLER.test(text.toLowerCase())) return true;
  return [...text.replace(/[\p{P}\p{S}\s]/gu, "")].length < 2;
}

export const cutAnswer = (text) => {
  const chars = [...String(text ?? "")];
  return chars.length > MAX_ANSWER ? chars.slice(0, MAX_ANSWER).join("") : String(text ?? "");
};
export const validAnswer = (text) => String(text ?? "").trim() !== "";

const NAME_PHRASES = /(?:my name is|my name['’]s|call me|i go by|i['’]m called|i am called|everyone calls me)\s*\p{L}/iu;
const NAME_QUESTION = /name|call you|address you/i;
// I'm or I am, one to three capitalised words, then a stop, a comma, "and" or the end.
const I_AM = /^[Ii](?:['’]m| am)\s+(\p{Lu}[\p{L}\p{M}'’-]*(?:\s+\p{Lu}[\p{L}\p{M}'’-]*){0,2})\s*(?:[.!,;]|\s+and\b|$)/u;
const NOT_NAMES = new Set(["hungry", "tired", "sorry", "fine", "good", "great", "well", "ok", "okay", "busy", "happy", "sad", "muslim",
  "christian", "jewish", "hindu", "buddhist", "sikh", "atheist", "catholic", "single", "married", "divorced", "vegan", "vegetarian",
  "diabetic", "pregnant", "retired", "american", "british", "english", "indian", "pakistani", "arab", "european"]);

// Whether the answer itself tells Tolvar what to call the person.
export function givesOwnName(question, answer) {
  const text = String(answer ?? "").trim();
  if (NAME_PHRASES.test(text)) return true;
  if (!NAME_QUESTION.test(String(question ?? ""))) return false;
  const m = I_AM.exec(text);
  return !!m && m[1].split(/\s+/).every((w) => !NOT_NAMES.has(w.toLowerCase()));
}

// A candidate that states someone's name; kept only when the answer gave one.
const STATES_NAME = /name is|name['’]s|is called|goes by|known as|\bcall (?:him|her|them|me)\b/i;
export const statesName = (content) => STATES_NAME.test(String(content ?? "")) || /^called /i.test(String(content ?? ""));

// The progress record as the app keeps it, with every part present.
export function normalizeProgress(p) {
  const topics = (list) => (Array.isArray(list) ? list.filter(isTopic) : []);
  const counts = {};
  for (const [k, v] of Object.entries(p?.counts ?? {})) if (isTopic(k) && Number.isFinite(v)) counts[k] = Math.min(Math.max(0, v), QUESTIONS_PER_TOPIC);
  const out = {
    done: topics(p?.done), blocked: topics(p?.blocked), counts,
    current: isTopic(p?.current) ? p.current : null,
    question: typeof p?.question === "string" && p.question !== "" ? p.question : null,
    saved: Array.isArray(p?.saved) ? p.saved.filter((x) => isTopic(x?.topic) && typeof x?.memoryId === "string") : [],
  };
  if (p?.completedOnce === true) out.completedOnce = true;
  return out;
}

export const remainingTopics = (p) => TOPICS.filter((x) => !p.done.includes(x) && !p.blocked.includes(x));
export const openTopics = (p) => TOPICS.filter((x) => !p.blocked.includes(x));

// The first remaining topic that is selected, else the first remaining one.
export function firstTopic(p, selected) {
  const left = remainingTopics(p);
  return left.find((x) => selected.includes(x)) ?? left[0] ?? null;
}

// The next remaining selected topic after this one in the fixed order.
export function nextTopicAfter(p, selected, topic) {
  const from = TOPICS.indexOf(topic);
  return remainingTopics(p).find((x) => TOPICS.indexOf(x) > from && selected.includes(x)) ?? null;
}

export function progressLine(p, t) {
  const open = openTopics(p);
  const total = Math.max(1, open.length);
  if (!p.current) return fill(t.topicsDone, { done: p.done.length, total });
  const at = open.indexOf(p.current);
  return fill(t.progressLine, {
    topic: at >= 0 ? at + 1 : Math.min(p.done.length + 1, total), total, label: t.topics[p.current],
    question: questionNumber(p, p.current), questions: QUESTIONS_PER_TOPIC,
  });
}

export const questionNumber = (p, topic) => Math.min((p.counts[topic] ?? 0) + 1, QUESTIONS_PER_TOPIC);

export function progressPercent(p) {
  const total = Math.max(1, openTopics(p).length) * QUESTIONS_PER_TOPIC;
  const value = Math.round(((p.done.length * QUESTIONS_PER_TOPIC + (p.current ? questionNumber(p, p.current) : 0)) / total) * 100);
  return Math.min(100, Math.max(5, value));
}

export function readSelected(raw) {
  try {
    const list = JSON.parse(raw);
    const known = Array.isArray(list) ? TOPICS.filter((x) => list.includes(x)) : [];
    return known.length ? known : [...TOPICS];
  } catch {
    return [...TOPICS];
  }
}

export function readResume(raw) {
  try {
    const r = JSON.parse(raw);
    if (!r || !isTopic(r.topic) || typeof r.question !== "string" || typeof r.questionIndex !== "number") return null;
    return { topic: r.topic, question: r.question, questionIndex: r.questionIndex, savedCount: typeof r.savedCount === "number" ? r.savedCount : 0 };
  } catch {
    return null;
  }
}

export function topicsButton(selected, t) {
  if (selected.length === TOPICS.length) return t.allTopics;
  return selected.length === 1 ? t.oneTopic : fill(t.someTopics, { n: selected.length });
}

// The learned texts grouped by topic in the fixed order.
export function summaryGroups(learned, t) {
  return TOPICS.map((topic) => ({ topic, label: t.topics[topic], texts: learned.filter((x) => x.topic === topic).map((x) => x.text) }))
    .filter((g) => g.texts.length);
}

export const sameQuestion = (a, b) => String(a ?? "").trim().toLowerCase() === String(b ?? "").trim().toLowerCase();
