// Pie charts, timelines and mind maps: fixed geometry, no graph layout.
import { MAX_NODES, esc, num, textLines, unquote, wrap, wrapSvg } from "./svg.js";

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const cut = (text, keep) => (text.length > keep + 1 ? `${text.slice(0, keep)}…` : text);

export function pie(lines, frontTitle) {
  const head = /^pie(\s+showData)?(?:\s+title\s+(.+))?$/i.exec(lines[0]);
  if (!head) return null;
  const showData = !!head[1];
  let title = head[2]?.trim() || null;
  const entries = [];
  for (const line of lines.slice(1)) {
    const t = /^title\s+(.+)$/i.exec(line);
    if (t) {
      title = t[1].trim();
      continue;
    }
    const m = /^"([^"]*)"\s*:\s*(\d+(?:\.\d+)?|\.\d+)$/.exec(line);
    if (!m) return null;
    const value = Number(m[2]);
    if (value > 0) entries.push({ label: m[1], value });
  }
  title = title ?? frontTitle;
  const total = entries.reduce((s, e) => s + e.value, 0);
  if (!entries.length || !(total > 0)) return null;
  const offset = title ? 32 : 0;
  const r = 88;
  const cx = 112;
  const cy = offset + 108;
  const rows = entries.length;
  const firstTop = Math.max(offset + 24, cy - (rows * 24) / 2);
  const texts = entries.map((e) => {
    const pct = Math.round((e.value / total) * 100);
    return cut(`${e.label} (${showData ? `${num(e.value)}, ` : ""}${pct}%)`, 33);
  });
  const longest = Math.max(...entries.map((e) => e.label.length));
  const legendW = Math.min(260, Math.max(8, longest + (showData ? 14 : 7)) * 7.2);
  const width = Math.max(360, 236 + legendW + 24);
  const height = Math.max(cy + r + 24, firstTop + rows * 24 + 20);
  let slices = "";
  if (entries.length === 1) {
    slices = `<circle class="mmd-pie-slice mmd-pie-0" cx="${cx}" cy="${num(cy)}" r="${r}"/>`;
  } else {
    let angle = -Math.PI / 2;
    entries.forEach((e, i) => {
      const sweep = (e.value / total) * 2 * Math.PI;
      const x0 = cx + r * Math.cos(angle);
      const y0 = cy + r * Math.sin(angle);
      angle += sweep;
      const x1 = cx + r * Math.cos(angle);
      const y1 = cy + r * Math.sin(angle);
      const large = sweep > Math.PI ? 1 : 0;
      slices += `<path class="mmd-pie-slice mmd-pie-${i % 8}" d="M${cx},${num(cy)}L${num(x0)},${num(y0)}A${r},${r} 0 ${large} 1 ${num(x1)},${num(y1)}Z"/>`;
    });
  }
  const legend = texts
    .map((text, i) => {
      const mid = firstTop + i * 24 + 10;
      return (
        `<g class="mmd-legend-item"><rect class="mmd-pie-swatch mmd-pie-${i % 8}" x="236" y="${num(mid - 6)}" width="12" height="12" rx="3"/>` +
        `<text class="mmd-legend-label" x="256" y="${num(mid)}" dominant-baseline="central">${esc(text)}</text></g>`
      );
    })
    .join("");
  return wrapSvg("pie", title, width, height, slices + legend);
}

export function timeline(lines, frontTitle) {
  let title = frontTitle;
  let section = null;
  const periods = [];
  for (const line of lines.slice(1)) {
    let m;
    if ((m = /^title\s+(.+)$/i.exec(line))) title = m[1].trim();
    else if ((m = /^section\s+(.+)$/i.exec(line))) section = m[1].trim();
    else if (line.startsWith(":")) {
      if (!periods.length) return null;
      periods.at(-1).events.push(...line.split(":").map((p) => p.trim()).filter(Boolean));
    } else {
      const parts = line.split(":").map((p) => p.trim());
      if (parts.length < 2 || !parts[0]) return null;
      periods.push({ section, period: parts[0], events: parts.slice(1).filter(Boolean) });
    }
  }
  if (!periods.length || periods.length > 30) return null;
  const offset = title ? 32 : 0;
  const sectionRow = periods.some((p) => p.section) ? 26 : 0;
  const boxY = 24 + offset + sectionRow;
  const axis = boxY + 46;
  const eventsTop = axis + 24;
  const width = 2 * 24 + periods.length * 152 + (periods.length - 1) * 20;
  let height = eventsTop + 40;
  const centre = (i) => 24 + i * 172 + 76;
  let body = `<path class="mmd-edge mmd-edge-thick" fill="none" d="M${num(centre(0))},${num(axis)}H${num(centre(periods.length - 1))}"/>`;
  let lastSection = null;
  periods.forEach((p, i) => {
    const left = 24 + i * 172;
    if (p.section !== lastSection && p.section) {
      body += `<text class="mmd-subgraph-label" x="${num(left)}" y="${num(24 + offset + 8)}" text-anchor="start" dominant-baseline="hanging">${esc(p.section)}</text>`;
    }
    lastSection = p.section;
    const lines2 = wrap(p.period, 18, 2);
    const h = Math.max(30, lines2.length * 16 + 10);
    body +=
      `<g class="mmd-node-group"><rect class="mmd-node mmd-node-accent" x="${num(left + 8)}" y="${num(boxY)}" width="136" height="${num(h)}" rx="8"/>` +
      `${textLines(lines2, left + 76, boxY + h / 2, "mmd-label", { lineHeight: 15 })}</g>` +
      `<path class="mmd-lifeline" fill="none" d="M${num(left + 76)},${num(boxY + h)}V${num(axis)}"/>` +
      `<circle class="mmd-state-start" cx="${num(left + 76)}" cy="${num(axis)}" r="5"/>`;
    let y = eventsTop;
    for (const event of p.events) {
      const ls = wrap(event, 18, 3);
      const eh = Math.max(32, ls.length * 16 + 14);
      body +=
        `<g class="mmd-node-group"><rect class="mmd-node" x="${num(left)}" y="${num(y)}" width="152" height="${num(eh)}" rx="8"/>` +
        `${textLines(ls, left + 76, y + eh / 2, "mmd-label", { lineHeight: 15 })}</g>`;
      height = Math.max(height, y + eh + 12);
      y += eh + 10;
    }
  });
  return wrapSvg("timeline", title, width, height, body);
}

const delimiters = [["(((", ")))"], ["((", "))"], ["{{", "}}"], ["([", "])"], ["[", "]"], ["(", ")"]];

function mindLabel(text) {
  const root = /^root\s*\(\((.*)\)\)$/.exec(text);
  if (root) return unquote(root[1]);
  for (const [open, close] of delimiters) {
    if (text.startsWith(open) && text.endsWith(close) && text.length > open.length + close.length) {
      return unquote(text.slice(open.length, -close.length));
    }
  }
  return unquote(text);
}

export function mindmap(untrimmed, title) {
  const entries = [];
  for (const raw of untrimmed.slice(1)) {
    const line = raw.replace(/\t/g, "  ");
    const indent = line.length - line.trimStart().length;
    const label = mindLabel(line.trim());
    if (label) entries.push({ label, indent, children: [] });
  }
  if (!entries.length || entries.length > MAX_NODES) return null;
  const root = entries[0];
  root.depth = 0;
  const stack = [root];
  for (const e of entries.slice(1)) {
    while (stack.length > 1 && stack.at(-1).indent >= e.indent) stack.pop();
    e.depth = stack.at(-1).depth + 1;
    stack.at(-1).children.push(e);
    stack.push(e);
  }
  const measure = (n) => {
    n.lines = wrap(n.label, 22, 2);
    n.w = clamp(Math.max(4, ...n.lines.map((l) => l.length)) * 7.6 + 26, 76, 200);
    n.h = Math.max(34, n.lines.length * 16 + 16);
    n.children.forEach(measure);
    const kids = n.children.reduce((s, c) => s + c.subtreeH, 0) + 14 * Math.max(0, n.children.length - 1);
    n.subtreeH = n.children.length ? Math.max(n.h, kids) : n.h;
  };
  measure(root);
  const top = 20 + (title ? 32 : 0);
  let right = 0;
  const place = (n, left, bandTop) => {
    n.x = left + n.w / 2;
    n.y = bandTop + n.subtreeH / 2;
    right = Math.max(right, left + n.w);
    const kids = n.children.reduce((s, c) => s + c.subtreeH, 0) + 14 * Math.max(0, n.children.length - 1);
    let y = bandTop + (n.subtreeH - kids) / 2;
    for (const c of n.children) {
      place(c, left + n.w + 48, y);
      y += c.subtreeH + 14;
    }
  };
  place(root, 24, top);
  let links = "";
  let nodes = "";
  const draw = (n) => {
    for (const c of n.children) {
      const x0 = n.x + n.w / 2;
      const x1 = c.x - c.w / 2;
      const mid = (x0 + x1) / 2;
      links += `<path class="mmd-edge" fill="none" d="M${num(x0)},${num(n.y)}C${num(mid)},${num(n.y)} ${num(mid)},${num(c.y)} ${num(x1)},${num(c.y)}"/>`;
    }
    const cls = n.depth === 0 ? "mmd-node mmd-node-root" : n.depth === 1 ? "mmd-node mmd-node-accent" : "mmd-node";
    const rx = n.depth === 0 ? n.h / 2 : 8;
    nodes +=
      `<g class="mmd-node-group"><rect class="${cls}" x="${num(n.x - n.w / 2)}" y="${num(n.y - n.h / 2)}" width="${num(n.w)}" height="${num(n.h)}" rx="${num(rx)}"/>` +
      `${textLines(n.lines, n.x, n.y, n.depth === 0 ? "mmd-label mmd-label-root" : "mmd-label", { lineHeight: 15 })}</g>`;
    n.children.forEach(draw);
  };
  draw(root);
  return wrapSvg("mindmap", title, right + 24, top + root.subtreeH + 20, links + nodes);
}
