// node --test: the assistant character's choices and names, the mouth by
// voice level, the walker's range, walk, keys and pin, the composer's pose,
// the working line's phase, and the preferences in storage and from the
// settings record.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, MemoryStorage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["en-US"], language: "en-US", userAgent: "", platform: "Linux x86_64" } });
const rules = await import("./character-rules.js");
const { createCharacterStore, characterStore } = await import("./character-store.js");
const { createSettingsStore } = await import("../state/settings.js");
const {
  normalizeChoice, normalizeStyle, drawnCharacter, mouthShape, cleanCustomName, displayName, initialOf, poseParts, poseBadge,
  walkerRange, clampWalkerX, walks, shownPose, walkerKey, dragFacing, statusOnLeft, composerPose, workingPhase, memoriesUsed,
  reactiveEyes, interviewPose, WALK_SCRIPT,
} = rules;

test("an unknown character draws the first one and an unknown style is the whole robot", () => {
  for (const [stored, choice, drawn] of [["nova", "nova", "nova"], ["custom", "custom", "pip"], ["robo", "pip", "pip"], [null, "pip", "pip"], ["NOVA", "pip", "pip"]]) {
    assert.equal(normalizeChoice(stored), choice, String(stored));
    assert.equal(drawnCharacter(choice), drawn, String(stored));
  }
  for (const [stored, style] of [["head", "head"], ["off", "off"], ["full", "full"], ["tiny", "full"], [undefined, "full"]]) assert.equal(normalizeStyle(stored), style);
  // The photo character takes the first character's name.
  assert.equal(displayName("custom", null), "Tolvar");
  assert.equal(displayName("atlas", "   "), "Atlas");
});

test("a custom name loses control characters, is trimmed and cut to 32 characters", () => {
  const cases = [
    ["x".repeat(40), "x".repeat(32)],
    ["   ", null],
    ["", null],
    [42, null],
    ["\u0007Ro\u0000bo\u007F ", "Robo"],
    [`${"a".repeat(31)} b`, "a".repeat(31)], // the cut leaves a space at the end, which goes
    ["😀".repeat(33), "😀".repeat(32)], // characters, not UTF-16 units
    ["  Dana  ", "Dana"],
  ];
  for (const [typed, kept] of cases) assert.equal(cleanCustomName(typed), kept, JSON.stringify(typed));
  assert.equal(displayName("milo", "x".repeat(40)), "x".repeat(32));
  // The settings field: the character's own name is no custom name.
  for (const [typed, character, stored] of [["Milo", "milo", null], [" Milo ", "milo", null], ["Milo", "nova", "Milo"], ["Tolvar", "custom", null], ["", "pip", null], ["Kit", "pip", "Kit"]]) {
    assert.equal(rules.nameToStore(typed, character), stored, `${typed} for ${character}`);
  }
});

test("the photo character without a photo shows the first letter of its name in upper case", () => {
  for (const [name, letter] of [["dana", "D"], ["élan", "É"], ["", "P"], [null, "P"], ["😀ok", "😀"]]) assert.equal(initialOf(name), letter);
  assert.deepEqual(["listening", "thinking", "typing", "speaking", "paused", "muted", "idle", "walk"].map(poseBadge), ["L", "…", "⌨", "♪", "||", "||", "✦", "✦"]);
});

test("the mouth opens with the voice level only while speaking, and a given shape wins", () => {
  const levels = [[0, 0], [0.12, 0], [0.13, 1], [0.33, 1], [0.34, 2], [0.5, 2], [0.57, 2], [0.58, 3], [0.81, 3], [0.82, 4], [1, 4], [Number.NaN, 0], [undefined, 0]];
  for (const [level, shape] of levels) assert.equal(mouthShape("speaking", level), shape, String(level));
  for (const pose of ["listening", "idle", "thinking", "typing", "paused"]) assert.equal(mouthShape(pose, 0.9, 3), 0, pose);
  assert.equal(mouthShape("speaking", 0.9, 1), 1);
  assert.equal(mouthShape("speaking", 0.5, 7), 2, "a shape out of range is no shape");
});

test("each pose has its eyes, mouth and arms", () => {
  const table = [
    ["pip", "idle", "happy", "smile", "hang", null],
    ["nova", "idle", "round", "smile", "hang", null],
    ["luma", "speaking", "happy", "viseme", "talk", null],
    ["milo", "speaking", "round", "viseme", "talk", null],
    ["atlas", "listening", "wide", "smile", "cup", "arcs"],
    ["pip", "thinking", "round", "curve", "chin", "dots"],
    ["pip", "typing", "round", "smile-small", "keys", "keyboard"],
    ["luma", "paused", "closed", "flat", "rest", "indicator"],
    ["pip", "muted", "closed", "flat", "rest", "indicator"],
    ["pip", "dancing", "happy", "smile", "hang", null],
  ];
  for (const [character, pose, eyes, mouth, arms, overlay] of table) {
    const parts = poseParts(character, pose);
    assert.deepEqual([parts.eyes, parts.mouth, parts.arms, parts.overlay], [eyes, mouth, arms, overlay], `${character} ${pose}`);
    assert.equal(parts.armsInFront, pose === "typing");
  }
});

test("the walker keeps 24 pixels from each edge within 8 to 92, rounded to a tenth", () => {
  assert.deepEqual(walkerRange(100), { min: 24, max: 76 });
  assert.deepEqual(walkerRange(1000), { min: 8, max: 92 });
  assert.deepEqual(walkerRange(0), { min: 8, max: 92 });
  const cases = [[95, 1000, 92], [95, 100, 76], [3, 100, 24], [50, 100, 50], [33.333, 700, 33.3], [95, undefined, 92], [-5, undefined, 8], [Number.NaN, 1000, 18]];
  for (const [x, width, kept] of cases) assert.equal(clampWalkerX(x, width), kept, `${x} on ${width}`);
  // 240 px: the margin is 10 points.
  assert.equal(clampWalkerX(5, 240), 10);
  assert.equal(clampWalkerX(99, 240), 90);
});

test("it walks only as the whole robot, free, idle, not held and without reduced motion", () => {
  const free = { style: "full", walkOnChatBox: true, pinnedX: null, pose: "idle", dragging: false, reducedMotion: false };
  assert.equal(walks(free), true);
  assert.equal(walks({ ...free, pose: "walk" }), true);
  for (const [change, why] of [[{ style: "head" }, "head"], [{ style: "off" }, "off"], [{ walkOnChatBox: false }, "walking off"], [{ pinnedX: 40 }, "pinned"],
    [{ pinnedX: 0 }, "pinned at 0 is pinned"], [{ pose: "listening" }, "dictating"], [{ pose: "thinking" }, "a reply"], [{ dragging: true }, "held"],
    [{ reducedMotion: true }, "reduced motion"]]) {
    assert.equal(walks({ ...free, ...change }), false, why);
  }
  // Dictation ends: free again, so it walks; pinned it stays.
  assert.equal(walks({ ...free, pose: composerPose({ dictating: true }).pose }), false);
  assert.equal(walks({ ...free, pose: composerPose({}).pose }), true);
  assert.equal(walks({ ...free, pinnedX: 30, pose: composerPose({}).pose }), false);
});

test("the walk script goes right, rests, and comes back", () => {
  assert.deepEqual(WALK_SCRIPT.map((s) => [s.kind, s.to, s.ms, s.facing]), [
    ["walk", 46, 2500, "right"], ["rest", 46, 2200, "right"], ["walk", 78, 2400, "right"], ["walk", 54, 2000, "left"],
    ["walk", 18, 2500, "left"], ["rest", 18, 1900, "right"],
  ]);
  const cases = [
    [{ pose: "thinking", dragging: true, walking: true, scriptPose: "walk" }, "thinking"],
    [{ pose: "idle", dragging: true, walking: true, scriptPose: "walk" }, "idle"],
    [{ pose: "idle", dragging: false, walking: true, scriptPose: "walk" }, "walk"],
    [{ pose: "walk", dragging: false, walking: false, scriptPose: "idle" }, "walk"],
    [{ pose: "idle", dragging: false, walking: false, scriptPose: "walk" }, "idle"],
  ];
  for (const [input, pose] of cases) assert.equal(shownPose(input), pose, JSON.stringify(input));
});

test("arrows move the walker 6 points and turn it; other keys are not its own", () => {
  assert.deepEqual(walkerKey("ArrowRight", 18, 1000), { x: 24, facing: "right" });
  assert.deepEqual(walkerKey("ArrowLeft", 18, 1000), { x: 12, facing: "left" });
  assert.deepEqual(walkerKey("ArrowRight", 90, 1000), { x: 92, facing: "right" });
  assert.deepEqual(walkerKey("ArrowLeft", 26, 100), { x: 24, facing: "left" });
  for (const key of ["ArrowUp", "Enter", " ", "Home"]) assert.equal(walkerKey(key, 50, 1000), null, key);
  assert.deepEqual([dragFacing(40, 40.4, "left"), dragFacing(40, 40.6, "left"), dragFacing(40, 39.4, "right")], ["left", "right", "left"]);
  assert.deepEqual([statusOnLeft(66), statusOnLeft(66.1)], [false, true]);
});

test("the composer's pose and status follow dictation and the reply", () => {
  const cases = [
    [{ dictating: true, running: true, hasText: true }, "listening", "listening"],
    [{ writingOut: true }, "listening", null],
    [{ running: true, hasText: true }, "typing", "writingReply"],
    [{ running: true }, "thinking", "thinkingLocally"],
    [{ running: true, remote: true }, "thinking", "thinking"],
    [{ hasText: true }, "idle", null],
    [undefined, "idle", null],
  ];
  for (const [input, pose, status] of cases) assert.deepEqual(composerPose(input), { pose, status }, JSON.stringify(input));
});

test("the working line's phase: first match wins", () => {
  const cases = [
    [{ approvalWaiting: true, text: "Hi" }, "tool", "think", "thinking"],
    [{ text: "Here:\n```js\nlet a" }, "writing_code", "think", "answering"],
    [{ text: "```js\nx\n```\nDone" }, "writing", "think", "answering"],
    [{ text: "Hello", engineStarting: true }, "writing", "think", "answering"],
    [{ engineStarting: true }, "warming", "think", "thinking"],
    [{ engineStarting: true, offDevice: true }, "thinking", "think", "thinking"],
    [{ engineStarting: true, reasoning: "hmm" }, "thinking", "think", "thinking"],
    [{ agentTool: true, reasoning: "hmm" }, "tool", "think", "thinking"],
    [{ webSearch: true }, "tool", "think", "thinking"],
    [{ serverPhase: "memory", memoriesUsed: 3 }, "memory", "look", "thinking"],
    [{ readingDocument: true }, "memory", "look", "thinking"],
    [{ readingDocument: true, offDevice: true }, "thinking", "think", "thinking"],
    [{ serverPhase: "preparing" }, "preparing", "think", "thinking"],
    [{ memoriesUsed: 2 }, "preparing", "think", "thinking"],
    [{ documentSources: 1 }, "preparing", "think", "thinking"],
    [{}, "thinking", "think", "thinking"],
  ];
  for (const [input, phase, eyes, mood] of cases) assert.deepEqual(workingPhase(input), { phase, eyes, mood }, JSON.stringify(input));
  assert.equal(rules.moodOf(null), "idle");
  assert.deepEqual([memoriesUsed({ used: 1, refs: ["a", "b"] }), memoriesUsed({ used: 4, refs: [] }), memoriesUsed(null)], [2, 4, 0]);
});

test("the eyes and the interview's pose, first match wins", () => {
  assert.equal(reactiveEyes({ streaming: true, noModel: true }), "think");
  assert.equal(reactiveEyes({ dictating: true, offline: true }), "listen");
  assert.equal(reactiveEyes({ offline: true, now: 1, lookUntil: 5 }), "sleep");
  assert.equal(reactiveEyes({ now: 1, lookUntil: 5 }), "look");
  assert.equal(reactiveEyes({ now: 5, lookUntil: 5 }), "idle");
  const poses = [
    [{ status: "asking", listening: true, speaking: true }, "listening"],
    [{ status: "asking", speaking: true, paused: true }, "speaking"],
    [{ status: "reading", paused: true }, "paused"],
    [{ status: "reading" }, "thinking"], [{ status: "loading" }, "thinking"], [{ status: "movingOn" }, "thinking"],
    [{ status: "asking", transcribing: true }, "thinking"], [{ status: "asking" }, "idle"],
  ];
  for (const [input, pose] of poses) assert.equal(interviewPose(input), pose, JSON.stringify(input));
});

test("preferences come from storage once, and every setter keeps storage in step", () => {
  const storage = new MemoryStorage({
    "tolvar.bot.character": "robo", "tolvar.bot.style": "giant", "tolvar.bot.walkOnChatBox": "no", "tolvar.bot.customName": "  Ana\u0001 ",
    "tolvar.bot.pinnedComposerX": "95",
  });
  const s = createCharacterStore(storage);
  assert.deepEqual([s.character.value, s.style.value, s.walkOnChatBox.value, s.customName.value, s.pinnedX.value], ["pip", "full", true, "Ana", 92]);
  assert.equal(createCharacterStore(new MemoryStorage({ "tolvar.bot.walkOnChatBox": "false", "tolvar.bot.pinnedComposerX": "left" })).walkOnChatBox.value, false);
  assert.equal(createCharacterStore(new MemoryStorage({ "tolvar.bot.pinnedComposerX": "left" })).pinnedX.value, null);

  s.setCharacter("luma");
  s.setCharacter("nobody");
  assert.equal(storage.getItem("tolvar.bot.character"), "pip");
  s.setStyle("head");
  assert.equal(storage.getItem("tolvar.bot.style"), "head");
  s.setWalkOnChatBox(false);
  assert.equal(storage.getItem("tolvar.bot.walkOnChatBox"), "false");
  s.setPinnedX(95);
  assert.deepEqual([s.pinnedX.value, storage.getItem("tolvar.bot.pinnedComposerX")], [92, "92"]);
  s.setPinnedX(33.33);
  assert.equal(storage.getItem("tolvar.bot.pinnedComposerX"), "33.3");
  s.setPinnedX(null);
  assert.deepEqual([s.pinnedX.value, storage.getItem("tolvar.bot.pinnedComposerX")], [null, null]);
  s.setCustomName("x".repeat(40));
  assert.equal(storage.getItem("tolvar.bot.customName"), "x".repeat(32));
  s.setCustomName("  ");
  assert.equal(storage.getItem("tolvar.bot.customName"), null);
  assert.equal(s.name(), "Tolvar");
  s.setCustomPhoto("javascript:alert(1)");
  assert.equal(s.customPhotoUrl.value, null);
  s.setCustomPhoto("data:image/png;base64,AAAA");
  assert.equal(s.customPhotoUrl.value, "data:image/png;base64,AAAA");
  assert.equal(storage.getItem("tolvar.bot.photo"), null, "the photo stays in memory");
});

test("the settings record overrides the stored choices whenever it loads, taking only valid values", async () => {
  const bot = characterStore();
  bot.setCharacter("nova");
  bot.setStyle("head");
  bot.setCustomName("Kit");
  const record = { language: "en", assistantCharacter: "atlas", botStyle: "weird", assistantCustomName: "Ada", walkOnChatBox: false };
  const settings = createSettingsStore(async (cmd) => (cmd === "settings_get" ? record : null));
  await settings.load();
  assert.deepEqual([bot.character.value, bot.style.value, bot.customName.value, bot.walkOnChatBox.value], ["atlas", "head", "Ada", false]);
  assert.equal(window.localStorage.getItem("tolvar.bot.character"), "atlas");
  // A later load with other values wins again; a null name removes it.
  Object.assign(record, { assistantCharacter: "custom", assistantCustomName: null, walkOnChatBox: "yes", botStyle: "off" });
  await settings.load();
  assert.deepEqual([bot.character.value, bot.style.value, bot.customName.value, bot.walkOnChatBox.value], ["custom", "off", null, false]);
  assert.equal(window.localStorage.getItem("tolvar.bot.customName"), null);
});
