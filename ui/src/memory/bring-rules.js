// The bring sheet's pure rules: the source apps, the paste limit, the cards
// made from a preview and the review's status lines.
import { fill, counted } from "../strings/language.js";

export const APPS = ["chatgpt", "claude", "gemini", "copilot", "other"];
export const PASTE_LIMIT = 20000;
export const COPIED_MS = 4000;

// The limit is the text's UTF-16 length, as the app reads it.
export const pasteTooLong = (text) => String(text ?? "").length > PASTE_LIMIT;
export const validPaste = (text) => String(text ?? "").trim() !== "" && !pasteTooLong(text);

// Only a proposal that matches nothing known starts ticked.
export function cardsFrom(preview) {
  const proposals = Array.isArray(preview?.proposals) ? preview.proposals : [];
  return proposals.map((p) => ({
    candidateId: p.candidateId, content: p.content, state: "pending", error: null, ticked: p.known == null,
    knownMemoryId: p.known?.memoryId ?? null, knownRelation: p.known?.relation === "same" || p.known?.relation === "conflict" ? p.known.relation : null,
    knownText: p.known?.text ?? null,
  }));
}

export const acceptAllCount = (cards) => cards.filter((c) => c.ticked && (c.state === "pending" || c.state === "failed")).length;

export const appName = (app, t) => t.apps[app] ?? t.apps.other;
// In running text "other" is the other app.
export const appInText = (app, t) => (app === "other" ? t.otherApp : appName(app, t));
export const whereLine = (app, t) => (app === "other" ? t.whereOther : fill(t.where, { app: appName(app, t) }));
export const cardMeta = (card, app, t) => {
  const name = app === "other" ? t.anotherApp : appName(app, t);
  return fill(card.knownRelation === "same" ? t.metaKnown : t.meta, { app: name });
};

export function reviewLines(review, app, t) {
  const name = appInText(app, t);
  const lines = [];
  const saved = review.cards.filter((c) => c.state === "saved").length;
  if (saved) lines.push({ role: "status", text: fill(counted(t.savedOne, t.savedMany, saved), { app: name }) });
  if (review.cards.length) lines.push({ role: "status", text: fill(counted(t.foundOne, t.foundMany, review.cards.length), { app: name }) });
  else lines.push({ role: "alert", text: t.foundNothing });
  if (review.conversation) lines.push({ role: "status", text: t.conversation });
  if (review.skipped > 0) lines.push({ role: "status", text: `${counted(t.skippedOne, t.skippedMany, review.skipped)} ${t.splitThem}` });
  if (review.refused > 0) lines.push({ role: "status", text: counted(t.refusedOne, t.refusedMany, review.refused) });
  if (review.memoryInChats === false) lines.push({ role: "status", text: t.memoryInChatsOff });
  return lines;
}
