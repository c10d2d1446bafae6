// A chart artifact drawn by the page: bar, line, pie or donut, every mark
// focusable and named, a legend and the data as a table.
import { useState } from "preact/hooks";
import { artifactsText as t } from "../strings/tables/artifacts.js";
import { fill } from "../strings/language.js";
import { valueLabel } from "./chart-spec.js";
import { barLayout, canSlice, lineLayout, pieLayout, startMode } from "./chart-layout.js";

const MODES = ["bar", "line", "pie", "donut"];

export function ChartView({ spec, hideTitle }) {
  const [mode, setMode] = useState(() => startMode(spec));
  const [inspected, setInspected] = useState(null);
  const slices = canSlice(spec);
  const several = spec.datasets.length > 1;
  const modes = MODES.filter((m) => slices || (m !== "pie" && m !== "donut"));
  const round = mode === "pie" || mode === "donut";
  const label = spec.title || fill(t.chartOf, { mode: t.modes[mode] });
  const markName = (d, i, v) => `${spec.labels[i]}${several ? ` (${spec.datasets[d].label})` : ""}: ${valueLabel(v)}`;
  const mark = (key, name, info) => ({
    tabIndex: 0, role: "img", "aria-label": name, "data-testid": "artifact-chart-mark",
    onMouseEnter: () => setInspected(info), onFocus: () => setInspected(info), onClick: () => setInspected(info), key,
  });
  let drawing;
  if (round) {
    const pie = pieLayout(spec, mode === "donut");
    drawing = (
      <svg viewBox={`0 0 ${pie.width} ${pie.height}`} class="artifact-chart-svg" role="group" aria-label={label}>
        {pie.slices.map((s) => (
          <path class={`chart-c${s.index % 8}`} d={s.path} fill-rule="evenodd"
            {...mark(s.index, `${spec.labels[s.index]}: ${valueLabel(s.value)} (${s.percent}%)`, { i: s.index, d: 0, v: s.value, pct: s.percent })} />
        ))}
        {mode === "donut" && pie.total ? (
          <>
            <text x={pie.centre} y={pie.centre - 4} text-anchor="middle" class="chart-total">{valueLabel(pie.total)}</text>
            <text x={pie.centre} y={pie.centre + 14} text-anchor="middle" class="chart-axis-text">{t.total}</text>
          </>
        ) : null}
      </svg>
    );
  } else {
    const l = mode === "bar" ? barLayout(spec) : lineLayout(spec);
    drawing = (
      <svg viewBox={`0 0 ${l.width} ${l.height}`} class="artifact-chart-svg" role="group" aria-label={label}>
        {l.ticks.map((k) => (
          <g>
            <line x1={l.plot.left} x2={l.plot.right} y1={k.y} y2={k.y} class={k.v === 0 ? "chart-axis" : "chart-grid"} />
            <text x={l.plot.left - 6} y={k.y + 3} text-anchor="end" class="chart-axis-text">{k.text}</text>
          </g>
        ))}
        <line x1={l.plot.left} x2={l.plot.left} y1={l.plot.top} y2={l.plot.bottom} class="chart-axis" />
        {l.xLabels.map((x) => <text x={x.x} y={l.plot.bottom + 16} text-anchor="middle" class="chart-axis-text">{x.text}</text>)}
        {mode === "bar" ? l.bars.map((b) => (
          <rect x={b.x} y={b.y} width={b.width} height={b.height} rx={3} class={`chart-c${b.dataset % 8}`}
            {...mark(`${b.dataset}-${b.index}`, markName(b.dataset, b.index, b.value), { i: b.index, d: b.dataset, v: b.value })} />
        )) : (
          <>
            {l.area ? <path d={l.area} class="chart-c0 chart-area" /> : null}
            {l.lines.map((ln) => (
              <g>
                <path d={ln.path} class={`chart-line chart-s${ln.dataset % 8}`} fill="none" />
                {ln.points.map((p) => (
                  <circle cx={p.x} cy={p.y} r={4} class={`chart-c${p.dataset % 8}`}
                    {...mark(`${p.dataset}-${p.index}`, markName(p.dataset, p.index, p.value), { i: p.index, d: p.dataset, v: p.value })} />
                ))}
              </g>
            ))}
          </>
        )}
      </svg>
    );
  }
  const tip = inspected
    ? `${spec.labels[inspected.i]}${several && !round ? ` · ${spec.datasets[inspected.d].label}` : ""}: ${valueLabel(inspected.v)}${inspected.pct !== undefined ? ` (${inspected.pct}%)` : ""}`
    : t.chartHint;
  const pieTotal = round ? pieLayout(spec, false) : null;
  return (
    <div class="artifact-chart" data-testid="artifact-chart" data-mode={mode}>
      <div role="group" aria-label={t.chartStyle} class="artifact-chart-modes">
        {modes.map((m) => (
          <button type="button" class="btn btn-quiet btn-small" aria-pressed={m === mode ? "true" : "false"} data-testid={`artifact-chart-${m}`}
            onClick={() => { setMode(m); setInspected(null); }}>{t.modes[m]}</button>
        ))}
      </div>
      {spec.title && !hideTitle ? <p class="artifact-chart-title">{spec.title}</p> : null}
      <p class="muted small" role="status" data-testid="artifact-chart-tooltip">{tip}</p>
      <div onMouseLeave={() => setInspected(null)}>{drawing}</div>
      {round ? (
        <ul class="artifact-chart-legend" aria-label={t.category}>
          {pieTotal.slices.map((s) => <li><span class={`chart-key chart-c${s.index % 8}`} />{spec.labels[s.index]} ({valueLabel(s.value)}, {s.percent}%)</li>)}
        </ul>
      ) : several ? (
        <ul class="artifact-chart-legend">
          {spec.datasets.map((d, i) => <li><span class={`chart-key chart-c${i % 8}`} />{d.label}</li>)}
        </ul>
      ) : null}
      <details class="artifact-chart-table" data-testid="artifact-chart-table">
        <summary>{t.dataTable}</summary>
        <table>
          <thead><tr><th scope="col">{t.category}</th>{spec.datasets.map((d) => <th scope="col">{d.label}</th>)}</tr></thead>
          <tbody>
            {spec.labels.map((lab, i) => <tr><th scope="row">{lab}</th>{spec.datasets.map((d) => <td>{valueLabel(d.data[i])}</td>)}</tr>)}
          </tbody>
        </table>
      </details>
    </div>
  );
}
