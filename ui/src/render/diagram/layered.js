// The layered layout flowcharts and state diagrams share: layers by longest
// path over the edges that are not loops, two ordering sweeps, then one SVG.
import { MAX_EDGES, MAX_NODES, arrow, esc, num, textLines, wrap, wrapSvg } from "./svg.js";

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function size(node) {
  if (node.shape === "start") return Object.assign(node, { lines: [], w: 24, h: 24 });
  if (node.shape === "end") return Object.assign(node, { lines: [], w: 28, h: 28 });
  const lines = wrap(node.label, node.shape === "diamond" ? 18 : 24, 4);
  const tw = Math.max(3, ...lines.map((l) => l.length)) * 7.6;
  const th = lines.length * 16;
  if (node.shape === "diamond") return Object.assign(node, { lines, w: clamp(tw * 1.45 + 36, 88, 240), h: clamp(th * 1.55 + 28, 56, 140) });
  if (node.shape === "circle") {
    const d = clamp(Math.max(tw, th) + 28, 56, 148);
    return Object.assign(node, { lines, w: d, h: d });
  }
  return Object.assign(node, { lines, w: clamp(tw + 28, 76, 240), h: Math.max(38, th + 20) });
}

// Where the ray from the centre towards (dx, dy) leaves the node.
function boundary(n, dx, dy) {
  if (dx === 0 && dy === 0) return { x: n.x, y: n.y };
  const a = n.w / 2;
  const b = n.h / 2;
  let t;
  if (n.shape === "circle" || n.shape === "start" || n.shape === "end") t = 1 / Math.sqrt((dx * dx) / (a * a) + (dy * dy) / (b * b));
  else if (n.shape === "diamond") t = 1 / (Math.abs(dx) / a + Math.abs(dy) / b);
  else t = Math.min(dx ? a / Math.abs(dx) : Infinity, dy ? b / Math.abs(dy) : Infinity);
  return { x: n.x + dx * t, y: n.y + dy * t };
}

function nodeSvg(n) {
  const left = n.x - n.w / 2;
  const top = n.y - n.h / 2;
  const box = (r, cls = "mmd-node") => `<rect class="${cls}" x="${num(left)}" y="${num(top)}" width="${num(n.w)}" height="${num(n.h)}" rx="${num(r)}"/>`;
  let shape;
  switch (n.shape) {
    case "start":
      return `<g class="mmd-node-group"><circle class="mmd-state-start" cx="${num(n.x)}" cy="${num(n.y)}" r="9"/></g>`;
    case "end":
      return `<g class="mmd-node-group"><circle class="mmd-state-end-outer" fill="none" cx="${num(n.x)}" cy="${num(n.y)}" r="12"/><circle class="mmd-state-end-inner" cx="${num(n.x)}" cy="${num(n.y)}" r="7"/></g>`;
    case "diamond":
      shape = `<polygon class="mmd-node mmd-node-diamond" points="${num(n.x)},${num(top)} ${num(left + n.w)},${num(n.y)} ${num(n.x)},${num(top + n.h)} ${num(left)},${num(n.y)}"/>`;
      break;
    case "circle":
      shape = `<circle class="mmd-node mmd-node-circle" cx="${num(n.x)}" cy="${num(n.y)}" r="${num(n.w / 2)}"/>`;
      break;
    case "stadium":
      shape = box(n.h / 2);
      break;
    case "round":
      shape = box(14);
      break;
    case "subroutine":
      shape =
        box(6) +
        `<path class="mmd-node-detail" fill="none" d="M${num(left + 8)},${num(top)}V${num(top + n.h)}M${num(left + n.w - 8)},${num(top)}V${num(top + n.h)}"/>`;
      break;
    case "cylinder":
      shape =
        `<rect class="mmd-node" x="${num(left)}" y="${num(top + 3)}" width="${num(n.w)}" height="${num(n.h - 6)}" rx="8"/>` +
        `<ellipse class="mmd-node" cx="${num(n.x)}" cy="${num(top + 6)}" rx="${num(n.w / 2)}" ry="6"/>`;
      break;
    default:
      shape = box(8);
  }
  return `<g class="mmd-node-group">${shape}${textLines(n.lines, n.x, n.y, "mmd-label")}</g>`;
}

function edgeLabel(label, x, y) {
  if (!label) return "";
  const text = label.length > 26 ? `${label.slice(0, 25)}…` : label;
  const w = Math.max(26, text.length * 6.8 + 12);
  return (
    `<rect class="mmd-edge-label-bg" x="${num(x - w / 2)}" y="${num(y - 9)}" width="${num(w)}" height="18" rx="4"/>` +
    `<text class="mmd-edge-label" x="${num(x)}" y="${num(y)}" text-anchor="middle" dominant-baseline="central">${esc(text)}</text>`
  );
}

export function layered(kind, graph, title) {
  const { direction, edges, subgraphs } = graph;
  const nodes = graph.nodes;
  if (!nodes.length || nodes.length > MAX_NODES || edges.length > MAX_EDGES) return null;
  nodes.forEach(size);
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const outs = new Map(nodes.map((n) => [n.id, []]));
  const preds = new Map(nodes.map((n) => [n.id, []]));
  edges.forEach((e, i) => {
    if (e.from === e.to || !byId.has(e.from) || !byId.has(e.to)) return;
    outs.get(e.from).push(i);
    preds.get(e.to).push(i);
  });

  const back = new Set();
  const seen = new Set();
  const onPath = new Set();
  const visit = (id) => {
    seen.add(id);
    onPath.add(id);
    for (const i of outs.get(id)) {
      const to = edges[i].to;
      if (onPath.has(to)) back.add(i);
      else if (!seen.has(to)) visit(to);
    }
    onPath.delete(id);
  };
  for (const n of nodes) if (!preds.get(n.id).length && !seen.has(n.id)) visit(n.id);
  for (const n of nodes) if (!seen.has(n.id)) visit(n.id);

  const forward = (i) => !back.has(i);
  const incoming = new Map(nodes.map((n) => [n.id, preds.get(n.id).filter(forward).length]));
  for (const n of nodes) n.layer = 0;
  const queue = nodes.filter((n) => incoming.get(n.id) === 0);
  while (queue.length) {
    const n = queue.shift();
    for (const i of outs.get(n.id).filter(forward)) {
      const m = byId.get(edges[i].to);
      m.layer = Math.max(m.layer, n.layer + 1);
      incoming.set(m.id, incoming.get(m.id) - 1);
      if (incoming.get(m.id) === 0) queue.push(m);
    }
  }
  const layerCount = Math.max(...nodes.map((n) => n.layer)) + 1;
  const layers = Array.from({ length: layerCount }, () => []);
  for (const n of [...nodes].sort((a, b) => a.order - b.order)) layers[n.layer].push(n);
  for (let sweep = 0; sweep < 2; sweep += 1) {
    const index = new Map();
    for (const layer of layers) layer.forEach((n, i) => index.set(n.id, i));
    for (let l = 1; l < layers.length; l += 1) {
      const key = new Map(
        layers[l].map((n) => {
          const from = preds.get(n.id).filter(forward).map((i) => index.get(edges[i].from));
          return [n.id, from.length ? from.reduce((a, b) => a + b, 0) / from.length : n.order];
        }),
      );
      layers[l].sort((a, b) => key.get(a.id) - key.get(b.id) || a.order - b.order);
    }
  }

  const horizontal = direction === "LR" || direction === "RL";
  const reversed = direction === "BT" || direction === "RL";
  const layerGap = horizontal ? 68 : 54;
  const nodeGap = horizontal ? 24 : 28;
  const boxed = subgraphs.some((s) => s.members.size);
  const side = boxed ? 36 : 24;
  const top = (boxed ? 44 : 24) + (title ? 32 : 0);
  const bottom = boxed ? 36 : 24;
  const along = (n) => (horizontal ? n.w : n.h);
  const across = (n) => (horizontal ? n.h : n.w);
  const lengthOf = (layer) => layer.reduce((s, n) => s + across(n), 0) + nodeGap * (layer.length - 1);
  const span = Math.max(120, ...layers.map(lengthOf));
  let cursor = horizontal ? side : top;
  for (const layer of reversed ? [...layers].reverse() : layers) {
    const depth = Math.max(28, ...layer.map(along));
    let at = (horizontal ? top : side) + (span - lengthOf(layer)) / 2;
    for (const n of layer) {
      const mid = at + across(n) / 2;
      at += across(n) + nodeGap;
      if (horizontal) Object.assign(n, { x: cursor + depth / 2, y: mid });
      else Object.assign(n, { x: mid, y: cursor + depth / 2 });
    }
    cursor += depth + layerGap;
  }
  const loops = back.size > 0 || edges.some((e) => e.from === e.to);
  let width = horizontal ? cursor - layerGap + side : span + 2 * side + (loops ? 44 : 0);
  let height = horizontal ? span + top + bottom + (loops ? 44 : 0) : cursor - layerGap + bottom;

  let boxes = "";
  for (const sg of subgraphs) {
    const members = [...sg.members].map((id) => byId.get(id)).filter(Boolean);
    if (!members.length) continue;
    const x0 = Math.min(...members.map((n) => n.x - n.w / 2)) - 16;
    const y0 = Math.min(...members.map((n) => n.y - n.h / 2)) - 28;
    const x1 = Math.max(...members.map((n) => n.x + n.w / 2)) + 16;
    const y1 = Math.max(...members.map((n) => n.y + n.h / 2)) + 16;
    boxes +=
      `<g class="mmd-subgraph"><rect class="mmd-subgraph-box" x="${num(x0)}" y="${num(y0)}" width="${num(x1 - x0)}" height="${num(y1 - y0)}" rx="10"/>` +
      `<text class="mmd-subgraph-label" x="${num(x0 + 12)}" y="${num(y0 + 15)}" text-anchor="start">${esc(sg.label)}</text></g>`;
    width = Math.max(width, x1 + 16);
    height = Math.max(height, y1 + 16);
  }

  let lines = "";
  let backCount = 0;
  edges.forEach((e, i) => {
    const s = byId.get(e.from);
    const t = byId.get(e.to);
    if (!s || !t) return;
    const cls = `mmd-edge${e.style === "dashed" ? " mmd-edge-dashed" : e.style === "thick" ? " mmd-edge-thick" : ""}`;
    let p0;
    let c1;
    let c2;
    let p3;
    let angle;
    let label = "";
    if (s === t) {
      const right = s.x + s.w / 2;
      p0 = { x: right, y: s.y - 0.2 * s.h };
      p3 = { x: right, y: s.y + 0.2 * s.h };
      c1 = { x: right + 36, y: p0.y - 14 };
      c2 = { x: right + 36, y: p3.y + 14 };
      angle = Math.atan2(p3.y - c2.y, p3.x - c2.x);
      label = edgeLabel(e.label, right + 42, s.y);
      width = Math.max(width, right + 36 + (e.label ? e.label.length * 6 + 24 : 18));
    } else if (back.has(i)) {
      backCount += 1;
      const offset = 32 + 16 * backCount;
      if (horizontal) {
        p0 = { x: s.x, y: s.y + s.h / 2 };
        p3 = { x: t.x, y: t.y + t.h / 2 };
        const line = Math.max(p0.y, p3.y) + offset;
        c1 = { x: p0.x, y: line };
        c2 = { x: p3.x, y: line };
        angle = -Math.PI / 2;
        label = edgeLabel(e.label, (p0.x + p3.x) / 2, line - 6);
        height = Math.max(height, line + 20);
      } else {
        p0 = { x: s.x + s.w / 2, y: s.y };
        p3 = { x: t.x + t.w / 2, y: t.y };
        const line = Math.max(p0.x, p3.x) + offset;
        c1 = { x: line, y: p0.y };
        c2 = { x: line, y: p3.y };
        angle = Math.PI;
        const text = e.label.length > 26 ? 26 : e.label.length;
        label = edgeLabel(e.label, line + 4 + Math.max(26, text * 6.8 + 12) / 2, (p0.y + p3.y) / 2);
        width = Math.max(width, line + (e.label ? e.label.length * 4 + 28 : 20));
      }
    } else {
      p0 = boundary(s, t.x - s.x, t.y - s.y);
      p3 = boundary(t, s.x - t.x, s.y - t.y);
      if (horizontal) {
        const mid = (p0.x + p3.x) / 2;
        c1 = { x: mid, y: p0.y };
        c2 = { x: mid, y: p3.y };
      } else {
        const mid = (p0.y + p3.y) / 2;
        c1 = { x: p0.x, y: mid };
        c2 = { x: p3.x, y: mid };
      }
      angle = Math.hypot(p3.x - c2.x, p3.y - c2.y) < 1 ? Math.atan2(t.y - s.y, t.x - s.x) : Math.atan2(p3.y - c2.y, p3.x - c2.x);
      const lx = 0.125 * p0.x + 0.375 * c1.x + 0.375 * c2.x + 0.125 * p3.x;
      const ly = 0.125 * p0.y + 0.375 * c1.y + 0.375 * c2.y + 0.125 * p3.y;
      label = edgeLabel(e.label, lx, ly);
    }
    const path = `<path class="${cls}" fill="none" d="M${num(p0.x)},${num(p0.y)}C${num(c1.x)},${num(c1.y)} ${num(c2.x)},${num(c2.y)} ${num(p3.x)},${num(p3.y)}"/>`;
    const head = e.directed ? arrow(p3.x, p3.y, angle, { size: e.style === "thick" ? 9 : 7.5 }) : "";
    lines += `<g class="mmd-edge-group">${path}${head}${label}</g>`;
  });

  return wrapSvg(kind, title, width, height, boxes + lines + nodes.map(nodeSvg).join(""));
}
