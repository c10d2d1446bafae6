// Flowchart and state-diagram grammars: text to nodes, edges and subgraphs
// for the layered layout. Any statement not understood refuses the diagram.
import { unquote } from "./svg.js";

const idPattern = "[A-Za-z0-9_.-]+";
const opens = { "[": "]", "(": ")", "{": "}" };

class Refused extends Error {}
const refuse = () => {
  throw new Refused();
};

// Splits at `sep` characters outside quotes and brackets.
function scan(text, visit) {
  let quote = null;
  const stack = [];
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quote) {
      if (c === quote && text[i - 1] !== "\\") quote = null;
      continue;
    }
    if (c === '"' || c === "'") quote = c;
    else if (opens[c]) stack.push(opens[c]);
    else if (stack.length && c === stack.at(-1)) stack.pop();
    else if (!stack.length) {
      const skip = visit(i);
      if (skip) i = skip - 1;
    }
  }
  if (quote || stack.length) refuse();
}

function statements(line) {
  const out = [];
  let from = 0;
  scan(line, (i) => {
    if (line[i] === ";") {
      out.push(line.slice(from, i));
      from = i + 1;
    }
  });
  out.push(line.slice(from));
  return out.map((s) => s.trim()).filter(Boolean);
}

const labelled = [
  [/--\s*([^-\s>][^]*?)\s*-{2,}>/y, "solid", true],
  [/--\s*([^-\s>][^]*?)\s*---/y, "solid", false],
  [/-\.([^]+?)\.->/y, "dashed", true],
  [/==\s*([^=\s>][^]*?)\s*={2,}>/y, "thick", true],
];
const plain = [/-\.+->/y, /={2,}>/y, /-{2,}>/y, /<-{2,}>/y, /->/y, /={3,}/y, /-{3,}/y, /-\.-/y];
const pipeLabel = /\s*\|([^|]*)\|/y;

function operatorAt(text, i) {
  for (const [re, style, directed] of labelled) {
    re.lastIndex = i;
    const m = re.exec(text);
    if (m && m[1].trim()) return { end: re.lastIndex, label: unquote(m[1]), style, directed };
  }
  for (const re of plain) {
    re.lastIndex = i;
    const m = re.exec(text);
    if (!m) continue;
    const op = m[0];
    let end = re.lastIndex;
    let label = "";
    pipeLabel.lastIndex = end;
    const p = pipeLabel.exec(text);
    if (p) {
      label = unquote(p[1]);
      end = pipeLabel.lastIndex;
    }
    return { end, label, style: op.includes(".") ? "dashed" : op.includes("=") ? "thick" : "solid", directed: op.includes(">") };
  }
  return null;
}

const shapes = [
  [/^\(\(\(([^]*)\)\)\)$/, "circle"],
  [/^\(\(([^]*)\)\)$/, "circle"],
  [/^\(\[([^]*)\]\)$/, "stadium"],
  [/^\[\(([^]*)\)\]$/, "cylinder"],
  [/^\[\[([^]*)\]\]$/, "subroutine"],
  [/^\{\{([^]*)\}\}$/, "diamond"],
  [/^\[([^]*)\]$/, "rect"],
  [/^\(([^]*)\)$/, "round"],
  [/^\{([^]*)\}$/, "diamond"],
];

function nodeRef(text) {
  const m = new RegExp(`^(${idPattern})([^]*)$`).exec(text.trim());
  if (!m) refuse();
  const rest = m[2].trim();
  if (!rest) return { id: m[1] };
  for (const [re, shape] of shapes) {
    const s = re.exec(rest);
    if (s) return { id: m[1], label: unquote(s[1]), shape };
  }
  return refuse();
}

export function parseFlowchart(lines, direction) {
  try {
    const nodes = new Map();
    const edges = [];
    const subgraphs = [];
    const open = [];
    const mention = ({ id, label, shape }) => {
      let node = nodes.get(id);
      if (!node) {
        node = { id, label: label ?? id, shape: shape ?? "rect", order: nodes.size };
        nodes.set(id, node);
      } else if (label !== undefined) {
        node.label = label;
        node.shape = shape;
      }
      for (const sg of open) sg.members.add(id);
      return id;
    };
    for (const line of lines) {
      for (const st of statements(line)) {
        if (/^(classDef|class|style|linkStyle|click|direction)\b/i.test(st)) continue;
        const sub = /^subgraph\b\s*([^]*)$/i.exec(st);
        if (sub) {
          const named = new RegExp(`^(${idPattern})\\s*\\[([^]*)\\]$`).exec(sub[1].trim());
          const sg = named
            ? { id: named[1], label: unquote(named[2]), members: new Set() }
            : { id: `sg_${subgraphs.length}`, label: unquote(sub[1]), members: new Set() };
          subgraphs.push(sg);
          open.push(sg);
          continue;
        }
        if (/^end$/i.test(st)) {
          if (!open.length) refuse();
          open.pop();
          continue;
        }
        const parts = [];
        let from = 0;
        scan(st, (i) => {
          if (!"-=<".includes(st[i]) || !st.slice(from, i).trim()) return 0;
          const op = operatorAt(st, i);
          if (!op) return 0;
          parts.push(st.slice(from, i), op);
          from = op.end;
          return op.end;
        });
        parts.push(st.slice(from));
        if (parts.length % 2 === 0) refuse();
        const groups = [];
        for (let i = 0; i < parts.length; i += 2) {
          if (!parts[i].trim()) refuse();
          groups.push(parts[i].split("&").map((r) => mention(nodeRef(r))));
        }
        for (let i = 1; i < parts.length; i += 2) {
          const op = parts[i];
          for (const a of groups[(i - 1) / 2]) for (const b of groups[(i + 1) / 2]) edges.push({ from: a, to: b, label: op.label, style: op.style, directed: op.directed });
        }
      }
    }
    return { direction, nodes: [...nodes.values()], edges, subgraphs };
  } catch (error) {
    if (error instanceof Refused) return null;
    throw error;
  }
}

export function parseState(lines) {
  const nodes = new Map();
  const edges = [];
  let direction = "TD";
  let starts = 0;
  let ends = 0;
  const node = (id, shape = "round") => {
    if (!nodes.has(id)) nodes.set(id, { id, label: shape === "round" ? id : "", shape, order: nodes.size });
    return nodes.get(id);
  };
  const ref = new RegExp(`^(\\[\\*\\]|${idPattern})\\s*-->\\s*(\\[\\*\\]|${idPattern})\\s*(?::\\s*([^]*))?$`);
  for (const line of lines) {
    let m;
    if ((m = /^direction\s+(TD|TB|BT|LR|RL)$/i.exec(line))) {
      direction = m[1].toUpperCase() === "TB" ? "TD" : m[1].toUpperCase();
    } else if (/^note\b/i.test(line) || /^end note$/i.test(line) || /^(classDef|class)\b/i.test(line) || /^state\s+\S+\s*\{$/i.test(line) || line === "}") {
      continue;
    } else if ((m = new RegExp(`^state\\s+"([^"]*)"\\s+as\\s+(${idPattern})$`, "i").exec(line))) {
      node(m[2]).label = m[1];
    } else if ((m = ref.exec(line))) {
      const from = m[1] === "[*]" ? node(`__start_${(starts += 1)}`, "start").id : node(m[1]).id;
      const to = m[2] === "[*]" ? node(`__end_${(ends += 1)}`, "end").id : node(m[2]).id;
      edges.push({ from, to, label: unquote(m[3] ?? ""), style: "solid", directed: true });
    } else if ((m = new RegExp(`^(${idPattern})\\s*:\\s*([^]+)$`).exec(line))) {
      node(m[1]).label = `${m[1]}\n${m[2].trim()}`;
    } else {
      return null;
    }
  }
  return { direction, nodes: [...nodes.values()], edges, subgraphs: [] };
}
