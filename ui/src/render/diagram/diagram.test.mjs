import { test } from "node:test";
import assert from "node:assert/strict";
import { renderDiagram, diagramTitle } from "./index.js";
import { wrap } from "./svg.js";

const count = (svg, re) => (svg.match(re) ?? []).length;

test("a left-to-right chain lays three nodes in three layers; & fans edges out", () => {
  const r = renderDiagram("graph LR\nA-->B-->C");
  assert.equal(r.kind, "flowchart");
  assert.equal(
    r.svg,
    '<svg xmlns="http://www.w3.org/2000/svg" class="mmd-svg mmd-flowchart" viewBox="0 0 412 168" width="412" height="168" role="img" aria-label="flowchart diagram">' +
      '<g class="mmd-edge-group"><path class="mmd-edge" fill="none" d="M100,84C134,84 134,84 168,84"/><polygon class="mmd-arrow" points="168,84 161.2,87.3 161.2,80.7"/></g>' +
      '<g class="mmd-edge-group"><path class="mmd-edge" fill="none" d="M244,84C278,84 278,84 312,84"/><polygon class="mmd-arrow" points="312,84 305.2,87.3 305.2,80.7"/></g>' +
      '<g class="mmd-node-group"><rect class="mmd-node" x="24" y="65" width="76" height="38" rx="8"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="62" y="84">A</tspan></text></g>' +
      '<g class="mmd-node-group"><rect class="mmd-node" x="168" y="65" width="76" height="38" rx="8"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="206" y="84">B</tspan></text></g>' +
      '<g class="mmd-node-group"><rect class="mmd-node" x="312" y="65" width="76" height="38" rx="8"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="350" y="84">C</tspan></text></g></svg>',
  );
  assert.equal(count(renderDiagram("flowchart TD\nA & B --> C").svg, /mmd-edge-group/g), 2);
});

test("link operators carry their label, style and direction", () => {
  const cases = [
    ["A -- yes --> B", /<text class="mmd-edge-label"[^>]*>yes</, true, ""],
    ["A -. maybe .-> B", /maybe/, true, " mmd-edge-dashed"],
    ["A -.-> B", null, true, " mmd-edge-dashed"],
    ["A === B", null, false, " mmd-edge-thick"],
    ["A ==> B", null, true, " mmd-edge-thick"],
    ["A --- B", null, false, ""],
    ["A -->|go| B", /go</, true, ""],
  ];
  for (const [line, label, directed, cls] of cases) {
    const r = renderDiagram(`graph TD\n${line}`);
    assert.ok(r, line);
    assert.ok(r.svg.includes(`class="mmd-edge${cls}"`), line);
    assert.equal(r.svg.includes("mmd-arrow"), directed, line);
    if (label) assert.match(r.svg, label, line);
  }
});

test("a cycle goes round the side and widens the canvas by 44", () => {
  const plain = renderDiagram("graph TD\nA-->B");
  const cycle = renderDiagram("graph TD\nA-->B\nB-->A");
  assert.equal(cycle.width, plain.width + 44);
  // The back edge leaves B's right side and comes back to A's, arrow pointing left.
  assert.match(cycle.svg, /d="M122,135C170,135 170,43 122,43"/);
  const horizontal = renderDiagram("graph LR\nA-->B\nB-->A");
  assert.equal(horizontal.height, renderDiagram("graph LR\nA-->B").height + 44);
});

test("subgraphs, shapes, state dots and titles", () => {
  const sub = renderDiagram("graph TD\nsubgraph Box\nA-->B\nend");
  assert.match(sub.svg, /<g class="mmd-subgraph"><rect class="mmd-subgraph-box"[^>]*rx="10"\/><text class="mmd-subgraph-label" x="[\d.]+" y="[\d.]+" text-anchor="start">Box<\/text>/);
  // Margins 36 and 44: the first node's top is at 44.
  assert.match(sub.svg, /<rect class="mmd-node" x="[\d.]+" y="44"/);
  const shapes = renderDiagram("graph TD\nA((c)) --> B{d} --> C([s]) --> D[(db)] --> E[[sub]] --> F(r)");
  for (const cls of ["mmd-node-circle", "mmd-node-diamond", "mmd-node-detail", "<ellipse"]) assert.ok(shapes.svg.includes(cls), cls);
  const state = renderDiagram("stateDiagram-v2\n[*] --> Idle\nIdle --> Busy : go\nBusy --> [*]\nnote right of Idle : x");
  assert.equal(state.kind, "state");
  assert.equal(count(state.svg, /mmd-state-start/g), 1);
  assert.equal(count(state.svg, /mmd-state-end-outer/g), 1);
  const titled = renderDiagram("---\ntitle: Flow & co\n---\nflowchart lr\nA-->B %% a comment\n%% only a comment");
  assert.match(titled.svg, /aria-label="flowchart diagram: Flow &amp; co"><title>Flow &amp; co<\/title>/);
  assert.equal(diagramTitle("pie showData title Pets\n\"a\": 1"), "Pets");
  assert.equal(diagramTitle("graph TD\nA-->B"), null);
});

test("anything not understood, or over the limits, is refused", () => {
  const chain = (n) => Array.from({ length: n }, (_, i) => `N${i}`);
  // n source lines in all, the header included.
  const lines = (n) => ["graph TD", ...Array.from({ length: n - 1 }, (_, i) => `A${i % 5}-->A${(i + 1) % 5}`)].join("\n");
  const cases = [
    ["", false],
    ["graph TD\nA[unclosed --> B", false],
    ["graph TD\nA-->", false],
    ["gantt\ntitle x", false],
    ["graph TD\nA-->B ]junk", false],
    ["stateDiagram\nA -> B", false],
    [lines(220), true],
    [lines(221), false],
    [`graph TD\n${chain(120).join("\n")}`, true],
    [`graph TD\n${chain(121).join("\n")}`, false],
    [`graph TD\n${Array.from({ length: 26 }, () => Array(10).fill("A-->B").join(";")).join("\n")}`, true],
    [`graph TD\n${Array.from({ length: 26 }, () => Array(10).fill("A-->B").join(";")).join("\n")}\nB-->C`, false],
    ["GRAPH td\nA-->B", true],
  ];
  for (const [source, drawn] of cases) assert.equal(!!renderDiagram(source), drawn, source.slice(0, 40));
});

test("labels wrap by words and cut long words", () => {
  assert.deepEqual(wrap("x".repeat(60)), [`${"x".repeat(27)}…`]);
  assert.deepEqual(wrap("one two three four five six seven eight", 10), ["one two", "three four", "five six", "seven"]);
  assert.deepEqual(wrap("a<br/>b\\nc"), ["a", "b", "c"]);
  assert.deepEqual(wrap("   "), [""]);
});

test("pie charts, timelines and mind maps", () => {
  const pets = renderDiagram('pie showData\n"Dogs" : 3\n"Cats" : 1');
  assert.match(pets.svg, /<path class="mmd-pie-slice mmd-pie-0" d="M112,108L112,20A88,88 0 1 1 24,108Z"\/>/);
  assert.match(pets.svg, />Dogs \(3, 75%\)</);
  assert.match(renderDiagram('pie title Pets\n"Only": 5\n"Zero": 0').svg, /<circle class="mmd-pie-slice mmd-pie-0"[^>]*r="88"/);
  const history = renderDiagram("timeline\ntitle History\nsection Old\n2001 : one : two\n: three\n2002 : four");
  assert.equal(history.width, 2 * 24 + 2 * 152 + 20);
  assert.equal(count(history.svg, /<rect class="mmd-node" /g), 4);
  assert.match(history.svg, /text-anchor="start" dominant-baseline="hanging">Old</);
  // An entry indented less than the root still hangs from the root.
  const map = renderDiagram("mindmap\n  root((Centre))\n    A\n      A1\n Low");
  assert.equal(count(map.svg, /mmd-node-accent/g), 2);
  assert.match(map.svg, /class="mmd-node mmd-node-root"[^>]*rx="17"/);
  for (const source of ['pie\nDogs: 3', 'pie\n"a": -1', 'pie\n"a": 0', "timeline\n: x", "timeline\nnocolon"
    , "sequenceDiagram\nA ~> B: hi", "sequenceDiagram"]) {
    assert.equal(renderDiagram(source), null, source);
  }
});

test("sequence diagrams: numbers, notes, loops to oneself and the lower boxes", () => {
  const r = renderDiagram("sequenceDiagram\nautonumber\nactor Ann as Ann Lee\nparticipant B\nAnn->>B: hello there\nB-->>Ann: hi\nB->>B: think\nnote over Ann,B: shared\nnote left of Ann: far left");
  assert.match(r.svg, />1\. hello there</);
  assert.match(r.svg, /<path class="mmd-edge mmd-edge-dashed" fill="none" d="M212,136H72"\/>/);
  assert.match(r.svg, /class="mmd-node mmd-node-actor"/);
  // Over both: centred between the lifelines at 72 and 212; left of Ann: pushed to 12.
  assert.match(r.svg, /<rect class="mmd-note" x="92" y="[\d.]+" width="100"/);
  assert.match(r.svg, /<rect class="mmd-note" x="12" /);
  const messages = (n) => ["sequenceDiagram", ...Array.from({ length: n }, (_, i) => (i % 2 ? "B->>A: x" : "A->>B: x"))].join("\n");
  assert.equal(count(renderDiagram(messages(3)).svg, /mmd-node-group/g), 2);
  assert.equal(count(renderDiagram(messages(4)).svg, /mmd-node-group/g), 4);
  const self = renderDiagram("sequenceDiagram\nA->>B: x\nA->>A: me");
  assert.equal(self.height, renderDiagram("sequenceDiagram\nA->>B: x").height + 60);
  // A long text widens the gap between neighbours, up to 260.
  const long = renderDiagram(`sequenceDiagram\nA->>B: ${"w".repeat(100)}`);
  assert.match(long.svg, /d="M72,[\d.]+H332"/);
});

// The whole drawing of one small diagram of each other kind, every figure
// worked out from the layout rules: a state chain in layers, one message,
// two equal slices, one period with one event, a root with one child.
test("a golden SVG for each of the other kinds", () => {
  const cases = [
    [
      "state",
      "stateDiagram-v2\n[*] --> Idle\nIdle --> [*]",
      '<svg xmlns="http://www.w3.org/2000/svg" class="mmd-svg mmd-state" viewBox="0 0 168 250" width="168" height="250" role="img" aria-label="state diagram">' +
      '<g class="mmd-edge-group">' +
      '<path class="mmd-edge" fill="none" d="M84,50C84,78 84,78 84,106"/><polygon class="mmd-arrow" points="84,106 80.7,99.2 87.3,99.2"/></g>' +
      '<g class="mmd-edge-group">' +
      '<path class="mmd-edge" fill="none" d="M84,144C84,171 84,171 84,198"/><polygon class="mmd-arrow" points="84,198 80.7,191.2 87.3,191.2"/></g>' +
      '<g class="mmd-node-group"><circle class="mmd-state-start" cx="84" cy="38" r="9"/></g>' +
      '<g class="mmd-node-group"><rect class="mmd-node" x="46" y="106" width="76" height="38" rx="14"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="84" y="125">Idle</tspan></text></g>' +
      '<g class="mmd-node-group"><circle class="mmd-state-end-outer" fill="none" cx="84" cy="212" r="12"/><circle class="mmd-state-end-inner" cx="84" cy="212" r="7"/></g></svg>',
    ],
    [
      "sequence",
      "sequenceDiagram\nA->>B: Hi",
      '<svg xmlns="http://www.w3.org/2000/svg" class="mmd-svg mmd-sequence" viewBox="0 0 284 142" width="284" height="142" role="img" aria-label="sequence diagram">' +
      '<path class="mmd-lifeline" fill="none" d="M72,56V126"/>' +
      '<path class="mmd-lifeline" fill="none" d="M212,56V126"/>' +
      '<g class="mmd-node-group"><rect class="mmd-node" x="28" y="20" width="88" height="36" rx="8"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="72" y="38">A</tspan></text></g>' +
      '<g class="mmd-node-group"><rect class="mmd-node" x="168" y="20" width="88" height="36" rx="8"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="212" y="38">B</tspan></text></g>' +
      '<g class="mmd-seq-msg">' +
      '<path class="mmd-edge" fill="none" d="M72,94H212"/><polygon class="mmd-arrow" points="212,94 205.2,97.3 205.2,90.7"/><text class="mmd-seq-label" x="142" y="84" text-anchor="middle">Hi</text></g></svg>',
    ],
    [
      "pie",
      "pie\n\"a\" : 1\n\"b\" : 1",
      '<svg xmlns="http://www.w3.org/2000/svg" class="mmd-svg mmd-pie" viewBox="0 0 360 220" width="360" height="220" role="img" aria-label="pie diagram">' +
      '<path class="mmd-pie-slice mmd-pie-0" d="M112,108L112,20A88,88 0 0 1 112,196Z"/>' +
      '<path class="mmd-pie-slice mmd-pie-1" d="M112,108L112,196A88,88 0 0 1 112,20Z"/>' +
      '<g class="mmd-legend-item"><rect class="mmd-pie-swatch mmd-pie-0" x="236" y="88" width="12" height="12" rx="3"/><text class="mmd-legend-label" x="256" y="94" dominant-baseline="central">a (50%)</text></g>' +
      '<g class="mmd-legend-item"><rect class="mmd-pie-swatch mmd-pie-1" x="236" y="112" width="12" height="12" rx="3"/><text class="mmd-legend-label" x="256" y="118" dominant-baseline="central">b (50%)</text></g></svg>',
    ],
    [
      "timeline",
      "timeline\n2001 : one",
      '<svg xmlns="http://www.w3.org/2000/svg" class="mmd-svg mmd-timeline" viewBox="0 0 200 138" width="200" height="138" role="img" aria-label="timeline diagram">' +
      '<path class="mmd-edge mmd-edge-thick" fill="none" d="M100,70H100"/>' +
      '<g class="mmd-node-group"><rect class="mmd-node mmd-node-accent" x="32" y="24" width="136" height="30" rx="8"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="100" y="39">2001</tspan></text></g>' +
      '<path class="mmd-lifeline" fill="none" d="M100,54V70"/>' +
      '<circle class="mmd-state-start" cx="100" cy="70" r="5"/>' +
      '<g class="mmd-node-group"><rect class="mmd-node" x="24" y="94" width="152" height="32" rx="8"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="100" y="110">one</tspan></text></g></svg>',
    ],
    [
      "mindmap",
      "mindmap\n  Root\n    A",
      '<svg xmlns="http://www.w3.org/2000/svg" class="mmd-svg mmd-mindmap" viewBox="0 0 248 80" width="248" height="80" role="img" aria-label="mindmap diagram">' +
      '<path class="mmd-edge" fill="none" d="M100,37C124,37 124,37 148,37"/>' +
      '<g class="mmd-node-group"><rect class="mmd-node mmd-node-root" x="24" y="20" width="76" height="34" rx="17"/><text class="mmd-label mmd-label-root" text-anchor="middle" dominant-baseline="central"><tspan x="62" y="37">Root</tspan></text></g>' +
      '<g class="mmd-node-group"><rect class="mmd-node mmd-node-accent" x="148" y="20" width="76" height="34" rx="8"/><text class="mmd-label" text-anchor="middle" dominant-baseline="central"><tspan x="186" y="37">A</tspan></text></g></svg>',
    ],
  ];
  for (const [kind, source, svg] of cases) {
    const r = renderDiagram(source);
    assert.equal(r?.kind, kind, source);
    assert.equal(r.svg, svg, kind);
  }
});
