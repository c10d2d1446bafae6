// Sequence diagrams: participants side by side, messages, notes and blocks
// top to bottom.
import { MAX_NODES, arrow, esc, num, textLines, unquote, wrap, wrapSvg } from "./svg.js";

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const name = String.raw`("[^"]+"|[^\s:,+\-]+(?:[^\s:,+\-]|-(?![-x>)]))*)`;
const messageRe = new RegExp(String.raw`^${name}\s*(-->>|->>|-->|->|--x|-x|--\)|-\))\s*([+-]?)\s*${name}\s*:\s*([^]*)$`, "i");

export function sequence(lines, frontTitle) {
  let title = frontTitle;
  let numbering = false;
  let counter = 0;
  const people = new Map();
  const items = [];
  const declare = (id, label, isActor = false) => {
    const key = unquote(id);
    const known = people.get(key);
    if (known) {
      if (label !== undefined) known.label = unquote(label);
      return known;
    }
    const p = { id: key, label: label !== undefined ? unquote(label) : key, isActor, index: people.size };
    people.set(key, p);
    return p;
  };
  for (const line of lines.slice(1)) {
    let m;
    if (/^autonumber$/i.test(line)) numbering = true;
    else if ((m = /^title\s+(.+)$/i.exec(line))) title = m[1].trim();
    else if (/^(activate|deactivate|box|rect|create|destroy)\b/i.test(line)) continue;
    else if ((m = /^(participant|actor)\s+(.+?)(?:\s+as\s+(.+))?$/i.exec(line))) declare(m[2], m[3], m[1].toLowerCase() === "actor");
    else if ((m = /^note\s+(over|left of|right of)\s+([^:]+):\s*([^]*)$/i.exec(line))) {
      const targets = m[2].split(",").map((t) => declare(t.trim()));
      items.push({ type: "note", pos: m[1].toLowerCase(), targets, text: m[3].trim() });
    } else if ((m = /^(loop|alt|opt|par|critical|break)\b\s*([^]*)$/i.exec(line))) items.push({ type: "start", keyword: m[1].toLowerCase(), label: m[2].trim() });
    else if ((m = /^(else|and)\b\s*([^]*)$/i.exec(line))) items.push({ type: "sep", label: m[2].trim() });
    else if (/^end$/i.test(line)) items.push({ type: "end" });
    else if ((m = messageRe.exec(line))) {
      counter += 1;
      const from = declare(m[1]);
      const to = declare(m[4]);
      const text = m[5].trim();
      const shown = numbering ? `${counter}. ${text}` : text;
      items.push({ type: "msg", from, to, arrow: m[2].toLowerCase(), text, num: numbering ? counter : null, shown });
    } else return null;
  }
  const list = [...people.values()];
  if (!list.length || list.length > MAX_NODES) return null;
  for (const p of list) p.w = clamp(p.label.length * 7.8 + 28, 88, 180);
  const gaps = [];
  for (let i = 0; i + 1 < list.length; i += 1) gaps.push(Math.max(140, (list[i].w + list[i + 1].w) / 2 + 28));
  for (const it of items) {
    if (it.type !== "msg" || it.from === it.to) continue;
    const a = Math.min(it.from.index, it.to.index);
    const b = Math.max(it.from.index, it.to.index);
    if (b === a + 1) gaps[a] = Math.max(gaps[a], Math.min(260, it.shown.length * 6.8 + 44));
  }
  const boxTop = 20 + (title ? 32 : 0);
  list[0].x = 28 + list[0].w / 2;
  for (let i = 1; i < list.length; i += 1) list[i].x = list[i - 1].x + gaps[i - 1];
  const last = list.at(-1);
  let width = last.x + last.w / 2 + 28;
  let cursor = boxTop + 36 + 24;
  const blocks = [];
  const open = [];
  let drawn = "";
  const count = items.length;
  for (const it of items) {
    if (it.type === "start") {
      const b = { keyword: it.keyword, label: it.label, top: cursor - 12, bottom: cursor + 24, seps: [] };
      blocks.push(b);
      open.push(b);
      cursor += 26;
    } else if (it.type === "sep") {
      if (open.length) open.at(-1).seps.push({ y: cursor - 6, label: it.label });
      cursor += 22;
    } else if (it.type === "end") {
      const b = open.pop();
      if (b) b.bottom = cursor - 4;
      cursor += 14;
    } else if (it.type === "note") {
      const ls = wrap(it.text, 28, 3);
      const w = clamp(Math.max(...ls.map((l) => l.length)) * 7.2 + 24, 100, 240);
      const h = ls.length * 16 + 16;
      const xs = it.targets.map((p) => p.x);
      let left;
      if (it.pos === "over") left = (Math.min(...xs) + Math.max(...xs)) / 2 - w / 2;
      else if (it.pos === "right of") left = xs[0] + 12;
      else left = xs[0] - 12 - w;
      left = Math.max(12, left);
      width = Math.max(width, left + w + 16);
      drawn +=
        `<g class="mmd-note-group"><rect class="mmd-note" x="${num(left)}" y="${num(cursor)}" width="${num(w)}" height="${num(h)}" rx="6"/>` +
        `${textLines(ls, left + w / 2, cursor + h / 2, "mmd-note-label")}</g>`;
      cursor += h + 18;
    } else {
      const cls = it.arrow.startsWith("--") ? "mmd-edge mmd-edge-dashed" : "mmd-edge";
      const kind = it.arrow.endsWith("x") ? "cross" : it.arrow.endsWith(">>") ? "filled" : "open";
      const text = it.shown.length > 42 ? `${it.shown.slice(0, 41)}…` : it.shown;
      if (it.from === it.to) {
        const x = it.from.x;
        drawn +=
          `<g class="mmd-seq-msg"><text class="mmd-seq-label" x="${num(x + 8)}" y="${num(cursor + 4)}" text-anchor="start">${esc(text)}</text>` +
          `<path class="${cls}" fill="none" d="M${num(x)},${num(cursor + 12)}H${num(x + 42)}V${num(cursor + 38)}H${num(x)}"/>` +
          `${arrow(x, cursor + 38, Math.PI, { size: 7.5, kind })}</g>`;
        width = Math.max(width, x + Math.max(58, text.length * 7 + 24));
        cursor += 60;
      } else {
        const y = cursor + 14;
        const x0 = it.from.x;
        const x1 = it.to.x;
        drawn +=
          `<g class="mmd-seq-msg"><path class="${cls}" fill="none" d="M${num(x0)},${num(y)}H${num(x1)}"/>` +
          `${arrow(x1, y, x1 > x0 ? 0 : Math.PI, { size: 7.5, kind })}` +
          `<text class="mmd-seq-label" x="${num((x0 + x1) / 2)}" y="${num(y - 10)}" text-anchor="middle">${esc(text)}</text></g>`;
        cursor += 42;
      }
    }
  }
  for (const b of open) b.bottom = cursor - 4;
  const lower = count >= 4;
  const lineEnd = cursor + 4;
  const height = lineEnd + (lower ? 56 : 16);
  const box = (p, top) =>
    `<g class="mmd-node-group"><rect class="${p.isActor ? "mmd-node mmd-node-actor" : "mmd-node"}" x="${num(p.x - p.w / 2)}" y="${num(top)}" width="${num(p.w)}" height="36" rx="${p.isActor ? 18 : 8}"/>` +
    `${textLines([p.label], p.x, top + 18, "mmd-label")}</g>`;
  const lifelines = list.map((p) => `<path class="mmd-lifeline" fill="none" d="M${num(p.x)},${num(boxTop + 36)}V${num(lineEnd)}"/>`).join("");
  const left = Math.max(10, list[0].x - list[0].w / 2 - 8);
  const right = Math.max(left + 120, last.x + last.w / 2 + 8);
  const blockSvg = blocks
    .map((b) => {
      const h = Math.max(30, b.bottom - b.top);
      const bw = Math.max(44, b.keyword.length * 7.5 + 16);
      let s =
        `<g class="mmd-subgraph"><rect class="mmd-subgraph-box" x="${num(left)}" y="${num(b.top)}" width="${num(right - left)}" height="${num(h)}" rx="6"/>` +
        `<rect class="mmd-seq-badge" x="${num(left)}" y="${num(b.top)}" width="${num(bw)}" height="20" rx="4"/>` +
        `<text class="mmd-seq-badge-text" x="${num(left + bw / 2)}" y="${num(b.top + 10)}" text-anchor="middle" dominant-baseline="central">${esc(b.keyword)}</text>`;
      if (b.label) s += `<text class="mmd-subgraph-label" x="${num(left + bw + 8)}" y="${num(b.top + 10)}" dominant-baseline="central">[${esc(b.label)}]</text>`;
      for (const sep of b.seps) {
        s += `<path class="mmd-lifeline" fill="none" d="M${num(left)},${num(sep.y)}H${num(right)}"/>`;
        if (sep.label) s += `<text class="mmd-subgraph-label" x="${num(left + 8)}" y="${num(sep.y + 11)}" dominant-baseline="central">[${esc(sep.label)}]</text>`;
      }
      return `${s}</g>`;
    })
    .join("");
  const top = list.map((p) => box(p, boxTop)).join("");
  const bottom = lower ? list.map((p) => box(p, lineEnd)).join("") : "";
  return wrapSvg("sequence", title, width, height, lifelines + blockSvg + top + drawn + bottom);
}
