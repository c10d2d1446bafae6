// Text and SVG helpers shared by every diagram kind. Colours come only from
// classes, so one drawing follows both themes.
export const MAX_LINES = 220;
export const MAX_NODES = 120;
export const MAX_EDGES = 260;

export function esc(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

export function num(n) {
  const r = Math.round(n * 10) / 10;
  return String(Object.is(r, -0) ? 0 : r);
}

export function unquote(text) {
  let t = String(text).trim();
  if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && t.at(-1) === t[0]) t = t.slice(1, -1).trim();
  return t;
}

export function wrap(text, max = 24, maxLines = 4) {
  const source = String(text).replace(/<br\s*\/?>/gi, "\n").replace(/\\n/g, "\n").trim();
  if (!source) return [""];
  const out = [];
  for (const sourceLine of source.split("\n")) {
    let line = "";
    for (let word of sourceLine.split(/\s+/).filter(Boolean)) {
      if (word.length > max + 4) word = `${word.slice(0, max + 3)}…`;
      if (line && line.length + 1 + word.length <= max) {
        line += ` ${word}`;
      } else {
        if (line) {
          out.push(line);
          if (out.length >= maxLines) return out;
        }
        line = word;
      }
    }
    if (out.length >= maxLines) return out;
    out.push(line);
  }
  return out.length ? out : [""];
}

export function textLines(lines, x, y, cls, { lineHeight = 16, anchor = "middle" } = {}) {
  const first = y - ((lines.length - 1) * lineHeight) / 2;
  const spans = lines.map((l, i) => `<tspan x="${num(x)}" y="${num(first + i * lineHeight)}">${esc(l)}</tspan>`).join("");
  return `<text class="${cls}" text-anchor="${anchor}" dominant-baseline="central">${spans}</text>`;
}

function point(x, y) {
  return `${num(x)},${num(y)}`;
}

export function arrow(x, y, angle, { size = 8, kind = "filled" } = {}) {
  if (kind === "cross") {
    const d = 0.55 * size;
    return `<path class="mmd-arrow-open" fill="none" d="M${point(x - d, y - d)}L${point(x + d, y + d)}M${point(x - d, y + d)}L${point(x + d, y - d)}"/>`;
  }
  const a = [x - size * Math.cos(angle - 0.45), y - size * Math.sin(angle - 0.45)];
  const b = [x - size * Math.cos(angle + 0.45), y - size * Math.sin(angle + 0.45)];
  if (kind === "open") return `<polyline class="mmd-arrow-open" fill="none" points="${point(...a)} ${point(x, y)} ${point(...b)}"/>`;
  return `<polygon class="mmd-arrow" points="${point(x, y)} ${point(...a)} ${point(...b)}"/>`;
}

export function wrapSvg(kind, title, width, height, body) {
  const w = Math.max(160, Math.ceil(width));
  const h = Math.max(80, Math.ceil(height));
  const label = title ? `${kind} diagram: ${title}` : `${kind} diagram`;
  const head = title ? `<title>${esc(title)}</title><text class="mmd-title" x="${num(w / 2)}" y="22" text-anchor="middle">${esc(title)}</text>` : "";
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" class="mmd-svg mmd-${kind}" viewBox="0 0 ${w} ${h}" width="${w}" height="${h}"` +
    ` role="img" aria-label="${esc(label)}">${head}${body}</svg>`;
  return { kind, title: title ?? null, svg, width: w, height: h };
}
