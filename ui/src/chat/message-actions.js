// The rules of a message's actions, kept apart from the drawing: which
// menu items a message offers, where the menu sits inside the list, the
// memory chip's words and the details sheet's rows.
import { counted, fill } from "../strings/language.js";
import { keyOfRef } from "./reply.js";

export const MENU_WIDTH = 220;
export const SAVE_WIDTH = 304;
export const ITEM_HEIGHT = 44;
export const SAVE_KINDS = ["md", "txt", "html", "pdf"];
export const REPORT_CATEGORIES = ["inaccurate", "unhelpful", "formatting", "safety"];

export const stoppedEmpty = (m) => m.role !== "user" && (m.finish === "cancelled" || m.finish === "error") && !m.content;
export const isOptimistic = (m) => String(m.id).startsWith("pending-");

// [{ id, disabled }] in the menu's order; the details sheet leaves out
// "details", a touch quick row's menu leaves out copy and regenerate.
export function menuItems(m, { busy = false, temporary = false, remembering = false, fromQuickRow = false, details = false } = {}) {
  const items = [];
  const empty = stoppedEmpty(m);
  const optimistic = isOptimistic(m);
  const blank = !String(m.content ?? "").trim();
  if (!empty && !fromQuickRow) items.push({ id: "copy", disabled: false });
  if (m.role === "user") {
    items.push({ id: "edit", disabled: busy || optimistic });
    if (!temporary) items.push({ id: "remember", disabled: remembering || optimistic || busy });
  } else {
    if (!empty && !fromQuickRow) items.push({ id: "regenerate", disabled: busy });
    if (!empty && !blank) items.push({ id: "save-as", disabled: false });
    if (!optimistic) items.push({ id: "why", disabled: false });
    if (!optimistic && !empty && !blank) items.push({ id: "report", disabled: false });
  }
  if (!details) items.push({ id: "details", disabled: false });
  return items;
}

// A touch screen takes the quick rows and the long press; a failure to ask
// counts as no.
export function isTouchScreen(win = globalThis.window) {
  try {
    return !!win?.matchMedia?.("(hover: none), (pointer: coarse)").matches;
  } catch {
    return false;
  }
}

// The touch form of a message's footer: [{ id, disabled }] in order, or null
// when the message shows none. `offersRemember` is whether the remember
// offer shows for it.
export function quickRowItems(m, { latest = false, busy = false, offersRemember = false } = {}) {
  const versions = m.siblingCount >= 2;
  if (m.role === "user") return [...(versions ? [{ id: "versions", disabled: false }] : []), { id: "more", disabled: false }];
  const chip = showsChip(m);
  if (!latest && !versions && !offersRemember && !chip) return null;
  const items = [];
  if (versions) items.push({ id: "versions", disabled: false });
  if (chip) items.push({ id: "chip", disabled: false });
  if (latest && !stoppedEmpty(m)) {
    items.push({ id: "copy", disabled: false });
    items.push({ id: "regenerate", disabled: busy });
    if (m.finish !== "error" && !isOptimistic(m)) items.push({ id: "edit", disabled: busy });
  }
  if (offersRemember) items.push({ id: "remember", disabled: false });
  if (latest) items.push({ id: "more", disabled: false });
  return items;
}

export const LONG_PRESS_MS = 450;
export const LONG_PRESS_SLOP = 10;

// A long press: a pointer down that is not a mouse arms a timer; a move of
// more than 10 px, the pointer going up or a cancel disarms it; when it
// fires, `onPress` gets the press point. The timers are a seam for tests.
export function longPress(onPress, { setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let timer = null;
  let start = null;
  const stop = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
    start = null;
  };
  return {
    down(e) {
      stop();
      if (e.pointerType === "mouse") return;
      start = { x: e.clientX, y: e.clientY };
      const at = start;
      timer = setTimer(() => {
        timer = null;
        start = null;
        onPress(at.x, at.y);
      }, LONG_PRESS_MS);
    },
    move(e) {
      if (start && Math.hypot(e.clientX - start.x, e.clientY - start.y) > LONG_PRESS_SLOP) stop();
    },
    up: stop,
    cancel: stop,
    get armed() { return timer !== null; },
  };
}

const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

// { left, top, width, height } in the page's coordinates. The list's box
// holds the menu: near its bottom edge the menu opens upwards.
export function menuPlacement({ x, y, list, items, page = "main", touch = false }) {
  const width = page === "save" ? SAVE_WIDTH : MENU_WIDTH;
  if (!list || !(list.width > 0) || !(list.height > 0) || !Number.isFinite(x) || !Number.isFinite(y)) {
    return { left: 8, top: 8, width, height: items * ITEM_HEIGHT + 12 };
  }
  const height = page === "save" ? Math.min(396, Math.max(220, list.height - 16)) : items * ITEM_HEIGHT + 12;
  const left = clamp(x, list.left + 8, list.left + list.width - width - 8);
  const top = clamp(touch ? y + 36 : y, list.top + 8, list.top + list.height - height - 8);
  return { left, top, width, height };
}

// The next enabled index from `at` for a key, wrapping; null for other keys.
export function moveFocus(items, at, key) {
  const enabled = items.map((it, i) => (it.disabled ? -1 : i)).filter((i) => i >= 0);
  if (!enabled.length) return null;
  const pos = enabled.indexOf(at);
  if (key === "Home") return enabled[0];
  if (key === "End") return enabled[enabled.length - 1];
  if (key === "ArrowDown") return enabled[pos < 0 ? 0 : (pos + 1) % enabled.length];
  if (key === "ArrowUp") return enabled[pos < 0 ? enabled.length - 1 : (pos - 1 + enabled.length) % enabled.length];
  return null;
}

// { used, available (null when unknown), profile }.
export function memoryCount(m, recorded = null) {
  const refs = m.memoryRefs ?? [];
  const p = refs.filter((r) => r.profile && r.matched && !r.forgotten).length;
  const used = (recorded?.used ?? refs.filter((r) => !r.profile && !r.forgotten).length) + p;
  const base = recorded?.available ?? m.memoriesAvailable;
  const available = typeof base === "number" ? base + p : null;
  return { used, available, profile: refs.some((r) => r.profile) };
}

export function chipText({ used, available, profile }, t, provider = null) {
  let text;
  if (profile && used === 0 && !available) text = t.usingProfile;
  else if (available !== null && available > used) {
    const one = available === 1;
    text = fill(profile ? (one ? t.usingProfileOfOne : t.usingProfileOfMany) : one ? t.usingOfOne : t.usingOfMany, { n: used, m: available });
  } else {
    text = profile ? counted(t.usingProfileOne, t.usingProfileMany, used) : counted(t.usingOne, t.usingMany, used);
  }
  return provider ? fill(t.sentTo, { text, provider }) : text;
}

export const showsChip = (m) =>
  m.role === "assistant" && (m.memoryRefs ?? []).some((r) => !r.forgotten) && !m.redacted && !stoppedEmpty(m) && m.finish !== "error" && !!m.content;

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
const positive = (v) => typeof v === "number" && v > 0;

// A reply's model reference ({provider, model, label}) as a name: the
// label it was stored with, else the model list's name for its key, else
// the model's own id; "" when there is none.
export function refName(ref, modelName = (id) => id) {
  if (!ref) return "";
  const key = typeof ref === "string" ? ref : keyOfRef(ref);
  if (!key) return "";
  const label = typeof ref === "object" && typeof ref.label === "string" ? ref.label.trim() : "";
  if (label) return label;
  const name = modelName(key);
  return typeof name === "string" && name ? name : typeof ref === "object" ? String(ref.model) : key;
}

// The fits of which the model was given nothing at all.
const NOT_GIVEN = new Set(["none", "unreadable", "left_out", "over_count"]);

// [[label, value]] of the values known for a message.
export function detailRows(m, t, modelName = (id) => id) {
  const rows = [];
  if (positive(m.tps)) rows.push([t.speed, fill(t.tps, { tps: m.tps < 100 ? m.tps.toFixed(1) : String(Math.round(m.tps)) })]);
  if (positive(m.ttftMs)) rows.push([t.firstToken, seconds(m.ttftMs)]);
  if (positive(m.loadMs)) rows.push([t.loadTime, seconds(m.loadMs)]);
  if (positive(m.tokensIn)) rows.push([t.promptTokens, String(m.tokensIn)]);
  if (positive(m.tokensOut)) rows.push([t.answerTokens, String(m.tokensOut)]);
  const model = refName(m.modelRef, modelName);
  if (model) {
    const id = typeof m.modelRef === "object" ? String(m.modelRef.model ?? "") : String(m.modelRef);
    rows.push([t.model, !id || model.includes(id) ? model : `${model} (${id})`]);
  }
  // What of each attached file the model was given.
  for (const a of m.attachments ?? []) {
    const kinds = { none: t.givenNone, unreadable: t.givenUnreadable, cut: t.givenPart, words: t.givenWords, left_out: t.givenLeftOut, over_count: a.keptPercent === 1 ? t.givenOverCountOne : t.givenOverCount };
    const given = kinds[a.fitKind] ?? (a.kind === "image" ? t.givenPicture : t.givenWhole);
    // Headed by what happened: a file of which the model got nothing is not "given".
    const heading = NOT_GIVEN.has(a.fitKind) ? t.notGivenFile : t.givenFile;
    rows.push([heading, fill(given, { name: a.name, percent: a.keptPercent ?? 0, n: a.keptPercent ?? 0 })]);
  }
  const ended = { stop: t.endStop, length: t.endLength, tool_calls: t.endTool, cancelled: t.endCancelled }[m.finish];
  if (m.finish && m.finish !== "waiting") rows.push([t.howItEnded, ended ?? t.endError]);
  return rows;
}

// The first line of the feedback draft a report hands over.
export const reportLine = (category, model, t) => fill(t.reportLine, { category, model });
