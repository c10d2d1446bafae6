// Diagrams in answers, drawn here as one SVG string: the source's kind is
// read from its first line, and anything not understood gives null, so the
// caller shows the source as code.
import { MAX_LINES } from "./svg.js";
import { parseFlowchart, parseState } from "./flowchart.js";
import { layered } from "./layered.js";
import { mindmap, pie, timeline } from "./charts.js";
import { sequence } from "./sequence.js";

function prepare(source) {
  let text = String(source ?? "").replace(/\r\n?/g, "\n");
  let title = null;
  const front = /^\s*---\n([^]*?)\n---[ \t]*(?:\n|$)/.exec(text);
  if (front) {
    for (const line of front[1].split("\n")) {
      const m = /^\s*title:\s*(.+)$/.exec(line);
      if (m) title = m[1].trim();
    }
    text = text.slice(front[0].length);
  }
  const raw = text.split("\n");
  if (raw.length > MAX_LINES) return null;
  const cut = raw.map((l) => {
    const at = l.indexOf("%%");
    return at < 0 ? l : l.slice(0, at);
  });
  const untrimmed = cut.filter((l) => l.trim());
  const lines = untrimmed.map((l) => l.trim());
  if (!lines.length) return null;
  return { title, lines, untrimmed };
}

export function renderDiagram(source) {
  try {
    const prepared = prepare(source);
    if (!prepared) return null;
    const { title, lines } = prepared;
    const head = lines[0];
    let m;
    if ((m = /^(?:flowchart|graph)(?:\s+(td|tb|bt|lr|rl))?$/i.exec(head))) {
      const dir = (m[1] ?? "TD").toUpperCase();
      const graph = parseFlowchart(lines.slice(1), dir === "TB" ? "TD" : dir);
      return graph ? layered("flowchart", graph, title) : null;
    }
    if (/^stateDiagram(?:-v2)?$/i.test(head)) {
      const graph = parseState(lines.slice(1));
      return graph ? layered("state", graph, title) : null;
    }
    if (/^pie\b/i.test(head)) return pie(lines, title);
    if (/^timeline$/i.test(head)) return timeline(lines, title);
    if (/^mindmap$/i.test(head)) return mindmap(prepared.untrimmed, title);
    if (/^sequenceDiagram$/i.test(head)) return sequence(lines, title);
    return null;
  } catch {
    return null;
  }
}

export function diagramTitle(source) {
  const prepared = prepare(source);
  if (!prepared) return null;
  if (prepared.title) return prepared.title;
  const pie = /^pie(?:\s+showData)?(?:\s+title\s+(.+))?$/i.exec(prepared.lines[0]);
  if (pie && pie[1]) return pie[1].trim();
  for (const line of prepared.lines.slice(1, 6)) {
    const m = /^title\s+(.+)$/i.exec(line);
    if (m) return m[1].trim();
  }
  return null;
}
