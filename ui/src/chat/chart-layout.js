// Where a chart's bars, points and slices go, as plain numbers for the
// chart view to draw.
import { shownLabels, shortLabel, ticks, valueLabel } from "./chart-spec.js";

const PLOT = { left: 46, top: 18, bottom: 182 };

function scale(spec) {
  const all = spec.datasets.flatMap((d) => d.data);
  const t = ticks(Math.min(...all), Math.max(...all));
  const lo = t[0];
  const hi = t[t.length - 1];
  const y = (v) => PLOT.bottom - ((v - lo) / (hi - lo || 1)) * (PLOT.bottom - PLOT.top);
  return { ticks: t, y };
}

const xLabels = (spec, at) => shownLabels(spec.labels.length).map((i) => ({ x: at(i), text: shortLabel(spec.labels[i]) }));

export function barLayout(spec) {
  const { ticks: t, y } = scale(spec);
  const right = 346;
  const n = spec.labels.length;
  const sets = spec.datasets.length;
  const slot = (right - PLOT.left) / n;
  const gap = Math.min(12, slot * 0.16);
  const group = Math.max(8, slot - 2 * gap);
  const spacing = sets > 1 ? Math.min(3, group * 0.08) : 0;
  const width = Math.min(34, Math.max(4, (group - spacing * (sets - 1)) / sets));
  const used = width * sets + spacing * (sets - 1);
  const zero = y(0);
  const bars = [];
  spec.datasets.forEach((d, s) => {
    d.data.forEach((v, i) => {
      const x = PLOT.left + slot * i + (slot - used) / 2 + s * (width + spacing);
      const top = Math.min(y(v), zero);
      const height = Math.max(2, Math.abs(y(v) - zero));
      bars.push({ x, y: v < 0 ? zero : top, width, height, dataset: s, index: i, value: v });
    });
  });
  return { width: 360, height: 220, plot: { ...PLOT, right }, ticks: t.map((v) => ({ v, y: y(v), text: valueLabel(v) })), bars,
    xLabels: xLabels(spec, (i) => PLOT.left + slot * i + slot / 2) };
}

export function lineLayout(spec) {
  const { ticks: t, y } = scale(spec);
  const right = 344;
  const n = spec.labels.length;
  const at = (i) => (n === 1 ? (PLOT.left + right) / 2 : PLOT.left + ((right - PLOT.left) * i) / (n - 1));
  const lines = spec.datasets.map((d, s) => {
    const points = d.data.map((v, i) => ({ x: at(i), y: y(v), dataset: s, index: i, value: v }));
    const path = points.map((p, i) => `${i ? "L" : "M"}${p.x.toFixed(2)} ${p.y.toFixed(2)}`).join(" ");
    return { dataset: s, points, path };
  });
  let area = null;
  if (lines.length === 1 && n > 1) {
    const zero = y(0).toFixed(2);
    const p = lines[0].points;
    area = `${lines[0].path} L${p[p.length - 1].x.toFixed(2)} ${zero} L${p[0].x.toFixed(2)} ${zero} Z`;
  }
  return { width: 360, height: 220, plot: { ...PLOT, right }, ticks: t.map((v) => ({ v, y: y(v), text: valueLabel(v) })), lines, area,
    xLabels: xLabels(spec, at) };
}

const point = (cx, cy, r, a) => [cx + r * Math.sin(a), cy - r * Math.cos(a)];
const f = (n) => n.toFixed(2);

export function pieLayout(spec, donut) {
  const size = 210;
  const c = size / 2;
  const outer = 0.42 * size;
  const inner = donut ? 0.56 * outer : 0;
  const values = spec.datasets[0].data.map((v, i) => ({ v, i })).filter((x) => x.v > 0);
  const total = values.reduce((s, x) => s + x.v, 0);
  let start = 0;
  const slices = values.map(({ v, i }) => {
    const share = v / total;
    const end = start + share * 2 * Math.PI;
    let path;
    if (values.length === 1) {
      path = `M${f(c)} ${f(c - outer)} A${f(outer)} ${f(outer)} 0 1 1 ${f(c - 0.01)} ${f(c - outer)} Z`;
      if (donut) path += ` M${f(c)} ${f(c - inner)} A${f(inner)} ${f(inner)} 0 1 0 ${f(c - 0.01)} ${f(c - inner)} Z`;
    } else {
      const large = end - start > Math.PI ? 1 : 0;
      const [x1, y1] = point(c, c, outer, start);
      const [x2, y2] = point(c, c, outer, end);
      if (donut) {
        const [x3, y3] = point(c, c, inner, end);
        const [x4, y4] = point(c, c, inner, start);
        path = `M${f(x1)} ${f(y1)} A${f(outer)} ${f(outer)} 0 ${large} 1 ${f(x2)} ${f(y2)} L${f(x3)} ${f(y3)} A${f(inner)} ${f(inner)} 0 ${large} 0 ${f(x4)} ${f(y4)} Z`;
      } else path = `M${f(c)} ${f(c)} L${f(x1)} ${f(y1)} A${f(outer)} ${f(outer)} 0 ${large} 1 ${f(x2)} ${f(y2)} Z`;
    }
    start = end;
    return { index: i, value: v, percent: Math.round(share * 1000) / 10, path };
  });
  return { width: size, height: size, centre: c, slices, total };
}

// Pie and donut only with a value above 0 in the first dataset.
export const canSlice = (spec) => spec.datasets[0].data.some((v) => v > 0);
export const startMode = (spec) => ((spec.type === "pie" || spec.type === "donut") && !canSlice(spec) ? "bar" : spec.type);
