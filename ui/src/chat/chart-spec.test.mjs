// node --test: chart descriptions from JSON and delimited text, their
// refusals, the numbers people write and the axis rules.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chartSpec, isChart, readNumber, shownLabels, ticks, valueLabel } from "./chart-spec.js";

test("JSON and delimited charts read, refuse or wait", () => {
  const cases = [
    ["", "chart", { reason: "empty" }],
    ['{"type": "bar", "labels": ["a", "b"], "values": [1, 2', "json", { reason: "incomplete" }],
    ['{"type": "bar", "labels": ["a"', "chart", { reason: "incomplete" }],
    ['{"type": "radar", "labels": ["a"], "values": [1]}', "json", { reason: "invalid" }],
    ['{"type": "pie", "labels": ["a", "b"], "values": [0, 0]}', "json", { reason: "invalid" }],
    ['{"type": "bar", "labels": ["a", "b"], "values": [1, "x"]}', "json", { reason: "invalid" }],
    ["month,sales", "csv", { reason: "incomplete" }],
    ["month,sales\nJan,3", "csv", { reason: "invalid" }],
    ["month,note\nJan,good\nFeb,bad", "csv", { reason: "invalid" }],
    ["just words", "python", { reason: "invalid" }],
  ];
  for (const [text, lang, want] of cases) assert.deepEqual(chartSpec(text, lang), { ok: false, ...want }, text);
});

test("a JSON chart takes its type, labels, datasets and title", () => {
  const r = chartSpec(JSON.stringify({
    type: "doughnut", data: { labels: ["  Rent ", "", 3], datasets: [{ label: "Spend", data: [900, "$1,200", 30] }, { values: [1, 2, 3] }] },
    options: { plugins: { title: { text: "Budget" } } },
  }), "json");
  assert.equal(r.ok, true);
  assert.deepEqual(r.spec, {
    type: "donut", title: "Budget", labels: ["Rent", "#2", "3"],
    datasets: [{ label: "Spend", data: [900, 1200, 30] }, { label: "Series 2", data: [1, 2, 3] }], sourceFormat: "json",
  });
  assert.equal(chartSpec('{"type":"line","title":"T","labels":["a"],"values":[5],"series":"Temp"}', "").spec.datasets[0].label, "Temp");
});

test("a CSV chart keeps only its numeric columns", () => {
  const r = chartSpec('month,sales,note,"cost, net"\nJan,"1,200",fine,4%\nFeb,900,bad,+5\n"Mar ""q""",$3,ok,6', "csv");
  assert.equal(r.ok, true);
  assert.deepEqual(r.spec.labels, ["Jan", "Feb", 'Mar "q"']);
  assert.deepEqual(r.spec.datasets, [{ label: "sales", data: [1200, 900, 3] }, { label: "cost, net", data: [4, 5, 6] }]);
  assert.equal(chartSpec("a\tb\nx\t1\ny\t2", "chart").spec.datasets[0].data.join(), "1,2");
});

test("numbers lose one currency sign, a percent and thousands commas", () => {
  const cases = [["$1,234", 1234], ["€5", 5], ["+3", 3], ["45%", 45], ["-2.5", -2.5], ["1,23", null], ["$$5", null], ["1e3", null], [" 7 ", 7], [Infinity, null], ["", null]];
  for (const [v, n] of cases) assert.equal(readNumber(v), n, String(v));
});

test("the chart test looks at the language and the text", () => {
  assert.equal(isChart("chart", "anything"), true);
  assert.equal(isChart("json", '{"type":"bar","labels":["a"],"values":[1]}'), true);
  assert.equal(isChart("json", '{"name": "not a chart"}'), false);
  assert.equal(isChart("csv", "a,b\nx,1\ny,2"), true);
  assert.equal(isChart("python", "a,b\nx,1\ny,2"), false);
});

test("value labels, ticks and x labels follow the axis rules", () => {
  assert.deepEqual([valueLabel(1234567), valueLabel(12345), valueLabel(999.999), valueLabel(NaN)], ["1.23M", "12.35k", "1000", "0"]);
  assert.deepEqual(ticks(0, 10), [0, 5, 10]);
  assert.deepEqual(ticks(0, 95), [0, 50, 100]);
  assert.deepEqual(ticks(-3, -1), [-3, -2, -1, 0]);
  assert.deepEqual(ticks(0.1, 0.35), [0, 0.1, 0.2, 0.3, 0.4]);
  assert.deepEqual(ticks(0, 0), [0, 1]);
  assert.deepEqual(ticks(0, 7), [0, 2, 4, 6, 8]);
  assert.deepEqual(shownLabels(12).map((i) => i + 1), [1, 3, 5, 7, 9, 11, 12]);
  assert.deepEqual(shownLabels(5), [0, 1, 2, 3, 4]);
});

test("bars stand on the zero line in their slots; slices share the circle", async () => {
  const { barLayout, pieLayout, startMode, lineLayout } = await import("./chart-layout.js");
  const spec = { type: "bar", labels: ["a", "b"], datasets: [{ label: "x", data: [10, -5] }] };
  const bar = barLayout(spec);
  const zero = bar.ticks.find((t) => t.v === 0).y;
  assert.equal(bar.bars.length, 2);
  assert.ok(Math.abs(bar.bars[0].y + bar.bars[0].height - zero) < 1e-9, "positive bar ends on zero");
  assert.ok(Math.abs(bar.bars[1].y - zero) < 1e-9, "negative bar starts on zero");
  assert.ok(bar.bars[0].x > 46 && bar.bars[1].x + bar.bars[1].width < 346);
  assert.equal(bar.bars[0].width, 34);
  assert.equal(startMode({ ...spec, type: "pie", datasets: [{ label: "x", data: [-1, -2] }] }), "bar");
  const pie = pieLayout({ type: "pie", labels: ["a", "b", "c"], datasets: [{ label: "x", data: [1, 3, 0] }] }, false);
  assert.deepEqual(pie.slices.map((s) => [s.index, s.percent]), [[0, 25], [1, 75]]);
  assert.equal(pie.total, 4);
  const one = lineLayout({ type: "line", labels: ["a"], datasets: [{ label: "x", data: [2] }] });
  assert.equal(one.lines[0].points[0].x, 195);
  assert.equal(one.area, null);
});
