// node --test: which items a message's menu offers, where the menu sits in
// the list, the keys that move through it, the memory chip and the details.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const { menuItems, menuPlacement, moveFocus, memoryCount, chipText, detailRows, reportLine, quickRowItems, longPress, isTouchScreen } =
  await import("./message-actions.js");
const { messageActionsText: t } = await import("../strings/tables/message-actions.js");

const reply = (over = {}) => ({ id: "m1", role: "assistant", content: "Hello.", finish: "stop", ...over });
const ids = (items) => items.map((i) => i.id).join(" ");

test("menu items follow the message", () => {
  const cases = [
    [reply(), {}, "copy regenerate save-as why report details"],
    [reply({ finish: "cancelled", content: "" }), {}, "why details"],
    [reply({ content: "   " }), {}, "copy regenerate why details"],
    [reply({ id: "pending-1" }), {}, "copy regenerate save-as details"],
    [reply(), { fromQuickRow: true }, "save-as why report details"],
    [reply(), { details: true }, "copy regenerate save-as why report"],
    [{ id: "u1", role: "user", content: "Hi" }, {}, "copy edit remember details"],
    [{ id: "u1", role: "user", content: "Hi" }, { temporary: true }, "copy edit details"],
  ];
  for (const [m, ctx, want] of cases) assert.equal(ids(menuItems(m, ctx)), want, want);
  const busy = menuItems({ id: "u1", role: "user", content: "Hi" }, { busy: true });
  assert.deepEqual(busy.filter((i) => i.disabled).map((i) => i.id), ["edit", "remember"]);
});

test("the menu stays inside the list and opens upwards near its bottom", () => {
  const list = { left: 100, top: 50, width: 800, height: 600 };
  const cases = [
    // x, y, items, page, touch -> left, top, height
    [{ x: 300, y: 200, items: 6 }, [300, 200, 276]],
    [{ x: 300, y: 600, items: 6 }, [300, 366, 276]], // 650 - 276 - 8
    [{ x: 880, y: 100, items: 2 }, [672, 100, 100]], // 900 - 220 - 8
    [{ x: 20, y: 10, items: 2 }, [108, 58, 100]],
    [{ x: 300, y: 200, items: 6, touch: true }, [300, 236, 276]],
    [{ x: 300, y: 500, items: 5, page: "save" }, [300, 246, 396]],
  ];
  for (const [input, [left, top, height]] of cases) {
    const p = menuPlacement({ list, ...input });
    assert.deepEqual([p.left, p.top, p.height], [left, top, height], JSON.stringify(input));
  }
  assert.equal(menuPlacement({ list: { left: 0, top: 0, width: 800, height: 200 }, x: 0, y: 0, items: 5, page: "save" }).height, 220);
  const lost = menuPlacement({ list: null, x: 300, y: 300, items: 3 });
  assert.deepEqual([lost.left, lost.top], [8, 8]);
});

test("arrows wrap over enabled items, Home and End go to the ends", () => {
  const items = [{ disabled: true }, {}, { disabled: true }, {}, {}];
  assert.deepEqual(["ArrowDown", "ArrowUp", "Home", "End", "x"].map((k) => moveFocus(items, 4, k)), [1, 3, 1, 4, null]);
  assert.equal(moveFocus(items, 1, "ArrowUp"), 4);
});

test("the memory chip counts profile items and says how many were available", () => {
  const ref = (o) => ({ memoryId: "x", snippet: "s", forgotten: false, profile: false, matched: false, ...o });
  const cases = [
    [{ memoryRefs: [ref({ profile: true })] }, "Using profile"],
    [{ memoryRefs: [ref({}), ref({})], memoriesAvailable: 5 }, "Using 2 of 5 memories"],
    [{ memoryRefs: [ref({})], memoriesAvailable: 1 }, "Using 1 memory"],
    [{ memoryRefs: [ref({}), ref({ forgotten: true })] }, "Using 1 memory"],
    [{ memoryRefs: [ref({ profile: true, matched: true }), ref({})], memoriesAvailable: 3 }, "Using profile + 2 of 4 memories"],
  ];
  for (const [m, want] of cases) assert.equal(chipText(memoryCount(m), t), want);
  assert.equal(chipText(memoryCount({ memoryRefs: [ref({})] }), t, "Home box"), "Using 1 memory, sent to Home box");
});

test("details list the known values and how the reply ended", () => {
  const rows = detailRows(reply({ tps: 123.4, ttftMs: 840, loadMs: 0, tokensIn: 12, tokensOut: null, modelRef: "tiny", finish: "length" }), t,
    () => "Tiny Chat");
  assert.deepEqual(rows, [["Speed", "123 tok/s"], ["Time to first token", "0.8 s"], ["Prompt tokens", "12"],
    ["Model", "Tiny Chat (tiny)"], ["How it ended", "Reached its length limit"]]);
  assert.deepEqual(detailRows({ id: "u", role: "user", content: "x" }, t), []);
  // The app gives a reference; its name is shown, never the object.
  const named = { tiny: "Tiny Chat", "cloud:home/big": "Big (Home box)" };
  for (const [modelRef, want] of [
    [{ provider: "local", model: "tiny" }, "Tiny Chat (tiny)"],
    [{ provider: "local", model: "tiny", label: "Pocket model" }, "Pocket model (tiny)"],
    [{ provider: "cloud:home", model: "big" }, "Big (Home box) (big)"],
    [{ provider: "local", model: "gone" }, "gone"],
    [{ provider: "local", model: "" }, null],
  ]) {
    const row = detailRows(reply({ modelRef }), t, (id) => named[id] ?? id).find((r) => r[0] === "Model");
    assert.equal(row?.[1] ?? null, want, JSON.stringify(modelRef));
  }
  const files = [{ name: "a.txt" }, { name: "b.pdf", fitKind: "cut", keptPercent: 40 }, { name: "c.md", fitKind: "none" },
    { name: "d.txt", fitKind: "unreadable" }, { name: "seen.png", kind: "image" }, { name: "receipt.png", kind: "image", fitKind: "words" },
    { name: "blank.png", kind: "image", fitKind: "left_out" }, { name: "fifth.png", kind: "image", fitKind: "over_count", keptPercent: 4 },
    { name: "second.png", kind: "image", fitKind: "over_count", keptPercent: 1 }];
  // Each row headed by what happened: what the model got nothing of is not "given".
  assert.deepEqual(detailRows({ id: "u", role: "user", content: "x", attachments: files }, t).map((r) => r.join(": ")), [
    "Given to the model: a.txt, all of it", "Given to the model: b.pdf, the first 40%",
    "Not given to the model: c.md, none of it: too long for this chat", "Not given to the model: d.txt, none of it: its text could not be read",
    "Given to the model: seen.png, the picture itself", "Given to the model: receipt.png: only the words read from it, not the picture",
    "Not given to the model: blank.png: left out, the picture was not sent",
    "Not given to the model: fifth.png: left out, as one question sends at most 4 pictures to this model",
    "Not given to the model: second.png: left out, as one question sends only one picture to this model"]);
  assert.equal(detailRows(reply({ finish: "oops" }), t)[0][1], "Ended with an error");
  assert.equal(reportLine("Inaccurate", "Tiny Chat", t), "Report reply: Inaccurate · Tiny Chat");
});

test("a touch screen's quick row follows the message and its place", () => {
  const used = { memoryRefs: [{ memoryId: "x", snippet: "s", forgotten: false, profile: false, matched: false }] };
  const cases = [
    // message, context -> items (null: no row)
    [reply(), { latest: true }, "copy regenerate edit more"],
    [reply(), {}, null],
    [reply({ siblingCount: 2 }), {}, "versions"],
    [reply(used), {}, "chip"],
    [reply(), { offersRemember: true }, "remember"],
    [reply({ siblingCount: 3, ...used }), { latest: true, offersRemember: true }, "versions chip copy regenerate edit remember more"],
    [reply({ finish: "cancelled", content: "" }), { latest: true }, "more"],
    [reply({ finish: "error", content: "Half" }), { latest: true }, "copy regenerate more"],
    [reply({ id: "pending-2" }), { latest: true }, "copy regenerate more"],
    [{ id: "u1", role: "user", content: "Hi" }, { latest: true }, "more"],
    [{ id: "u1", role: "user", content: "Hi", siblingCount: 2 }, {}, "versions more"],
  ];
  for (const [m, ctx, want] of cases) {
    const items = quickRowItems(m, ctx);
    assert.equal(items && ids(items), want, `${JSON.stringify(m)} ${JSON.stringify(ctx)}`);
  }
  const busy = quickRowItems(reply(), { latest: true, busy: true });
  assert.deepEqual(busy.filter((i) => i.disabled).map((i) => i.id), ["regenerate", "edit"]);
  // The menu it opens leaves out what the row already offers.
  assert.equal(ids(menuItems(reply(), { fromQuickRow: true })), "save-as why report details");
});

test("a long press opens after 450 ms unless the finger moves, lifts or is cancelled", () => {
  const timers = [];
  const seam = {
    setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; },
    clearTimer: (i) => { timers[i].live = false; },
  };
  const fire = () => timers.filter((x) => x.live).forEach((x) => { x.live = false; x.fn(); });
  const touch = (x, y) => ({ pointerType: "touch", clientX: x, clientY: y });
  const cases = [
    // steps after the press at (100, 200) -> opened at
    [[], [100, 200]],
    [[["move", touch(107, 207)]], [100, 200]], // 9.9 px: still a press
    [[["move", touch(108, 207)]], null], // 10.6 px: a scroll
    [[["up"]], null],
    [[["cancel"]], null],
  ];
  for (const [steps, want] of cases) {
    let opened = null;
    const press = longPress((x, y) => { opened = [x, y]; }, seam);
    press.down(touch(100, 200));
    assert.equal(timers.at(-1).ms, 450);
    for (const [step, e] of steps) press[step](e);
    fire();
    assert.deepEqual(opened, want, JSON.stringify(steps));
    assert.equal(press.armed, false);
  }
  // A mouse never long-presses: its right click opens the menu instead.
  let opened = false;
  const mouse = longPress(() => { opened = true; }, seam);
  const before = timers.length;
  mouse.down({ pointerType: "mouse", clientX: 1, clientY: 1 });
  fire();
  assert.equal(timers.length, before);
  assert.equal(opened, false);
});

test("the touch test asks the media query and counts a failure as no", () => {
  const asked = [];
  const win = (matches) => ({ matchMedia: (q) => { asked.push(q); return { matches }; } });
  assert.equal(isTouchScreen(win(true)), true);
  assert.equal(isTouchScreen(win(false)), false);
  assert.equal(asked[0], "(hover: none), (pointer: coarse)");
  assert.equal(isTouchScreen({ matchMedia: () => { throw new Error("no"); } }), false);
  assert.equal(isTouchScreen({}), false);
});
