// The assistant character's rules: the five characters and their looks,
// which pose and mouth a moment shows, the custom name, where the walker on
// the chat box may stand and how it walks, and the working line's phase.
// Pure functions: the views, the store and the tests share them.

export const CHARACTERS = Object.freeze({
  pip: { name: "Tolvar", tagline: "pip", happyEyes: true, headgear: "spark-bobble", emblem: "dual-leds", detail: "blush" },
  nova: { name: "Nova", tagline: "nova", happyEyes: false, headgear: "bow-crest", emblem: "heart", detail: "lashes-blush" },
  milo: { name: "Milo", tagline: "milo", happyEyes: false, headgear: "headphones", emblem: "eq-bars", detail: "brow-band" },
  luma: { name: "Luma", tagline: "luma", happyEyes: true, headgear: "star-halo", emblem: "star", detail: "lashes-sparkles" },
  atlas: { name: "Atlas", tagline: "atlas", happyEyes: false, headgear: "crown-ridge", emblem: "diamond-collar", detail: "glasses" },
});
export const CHARACTER_IDS = Object.freeze(Object.keys(CHARACTERS));
export const CHOICES = Object.freeze([...CHARACTER_IDS, "custom"]);
export const STYLES = Object.freeze(["full", "head", "off"]);
export const POSES = Object.freeze(["idle", "walk", "listening", "thinking", "typing", "speaking", "paused", "muted"]);
export const EYE_STATES = Object.freeze(["idle", "look", "think", "listen", "sleep"]);

export const normalizeChoice = (value) => (CHOICES.includes(value) ? value : "pip");
export const normalizeStyle = (value) => (STYLES.includes(value) ? value : "full");
export const normalizePose = (value) => (POSES.includes(value) ? value : "idle");
// What a choice draws: a photo for custom, else one of the five robots.
export const drawnCharacter = (value) => (CHARACTER_IDS.includes(value) ? value : "pip");

// Mouth shape 0 (closed) to 4 (wide open). Only speaking moves the mouth;
// a viseme given by speech wins over the voice level.
export function mouthShape(pose, level, viseme) {
  if (pose !== "speaking") return 0;
  if (Number.isInteger(viseme) && viseme >= 0 && viseme <= 4) return viseme;
  const l = typeof level === "number" && Number.isFinite(level) ? level : 0;
  if (l <= 0.12) return 0;
  if (l < 0.34) return 1;
  if (l < 0.58) return 2;
  if (l < 0.82) return 3;
  return 4;
}

export const NAME_LIMIT = 32;

// Control characters go, then the name is trimmed and cut to 32 characters
// (code points, so a cut never splits one); empty is no name.
export function cleanCustomName(value) {
  if (typeof value !== "string") return null;
  const bare = [...value].filter((c) => { const n = c.codePointAt(0); return n >= 32 && n !== 127; }).join("").trim();
  const cut = [...bare].slice(0, NAME_LIMIT).join("").trimEnd();
  return cut === "" ? null : cut;
}

export function displayName(choice, customName) {
  const own = cleanCustomName(customName);
  return own ?? CHARACTERS[drawnCharacter(choice)].name;
}

// What the name field stores: an empty name, or the character's own name,
// is no custom name.
export function nameToStore(typed, character) {
  const name = cleanCustomName(typed);
  return name === null || name === CHARACTERS[drawnCharacter(character)].name ? null : name;
}

// The custom character without a photo shows this letter.
export function initialOf(name) {
  const first = [...String(name ?? "").trim()][0];
  return first ? first.toUpperCase() : "P";
}

// The small badge a photo carries at 48 pixels and more.
export function poseBadge(pose) {
  switch (pose) {
    case "listening": return "L";
    case "thinking": return "…";
    case "typing": return "⌨";
    case "speaking": return "♪";
    case "paused":
    case "muted": return "||";
    default: return "✦";
  }
}

// What the robot's face and arms show in a pose.
export function poseParts(character, pose) {
  const p = normalizePose(pose);
  const happy = CHARACTERS[drawnCharacter(character)].happyEyes;
  const resting = p === "paused" || p === "muted";
  const eyes = resting ? "closed" : happy && (p === "idle" || p === "speaking") ? "happy" : p === "listening" ? "wide" : "round";
  const mouth = resting ? "flat" : p === "thinking" ? "curve" : p === "typing" ? "smile-small" : p === "speaking" ? "viseme" : "smile";
  const arms = p === "listening" ? "cup" : p === "thinking" ? "chin" : p === "typing" ? "keys" : p === "speaking" ? "talk" : resting ? "rest" : "hang";
  const overlay = p === "listening" ? "arcs" : p === "thinking" ? "dots" : p === "typing" ? "keyboard" : resting ? "indicator" : null;
  return { eyes, mouth, arms, armsInFront: p === "typing", overlay };
}

// ----- the walker on the chat box -----

export const WALK_MIN = 8;
export const WALK_MAX = 92;
export const WALK_START = 18;
export const ARROW_STEP = 6;

const round1 = (x) => Math.round(x * 10) / 10;

// The range a position may take on a box of this width (pixels; unknown
// when not a positive number): 8–92, and at least 24 pixels from each edge.
export function walkerRange(width) {
  if (!(typeof width === "number" && width > 0)) return { min: WALK_MIN, max: WALK_MAX };
  const margin = Math.min(48, (24 / width) * 100);
  const min = Math.max(WALK_MIN, margin);
  const max = Math.min(WALK_MAX, 100 - margin);
  return min > max ? { min: 50, max: 50 } : { min, max };
}

export function clampWalkerX(x, width) {
  const { min, max } = walkerRange(width);
  const value = typeof x === "number" && Number.isFinite(x) ? x : WALK_START;
  return round1(Math.min(max, Math.max(min, value)));
}

// The walk: six steps repeated, starting 180 ms after walking becomes
// possible. A walking step moves linearly over its time; a rest settles in
// 260 ms and then holds.
export const WALK_DELAY_MS = 180;
export const REST_SETTLE_MS = 260;
export const WALK_SCRIPT = Object.freeze([
  { kind: "walk", to: 46, ms: 2500, facing: "right" },
  { kind: "rest", to: 46, ms: 2200, facing: "right" },
  { kind: "walk", to: 78, ms: 2400, facing: "right" },
  { kind: "walk", to: 54, ms: 2000, facing: "left" },
  { kind: "walk", to: 18, ms: 2500, facing: "left" },
  { kind: "rest", to: 18, ms: 1900, facing: "right" },
]);

// Walking is only for the whole robot, left free, idle, not held and not
// against the system's wish for less motion.
export function walks({ style, walkOnChatBox, pinnedX, pose, dragging, reducedMotion }) {
  return normalizeStyle(style) === "full" && walkOnChatBox !== false && !isPinned(pinnedX)
    && (pose === "idle" || pose === "walk") && !dragging && !reducedMotion;
}

export const isPinned = (x) => typeof x === "number" && Number.isFinite(x);

export function shownPose({ pose, dragging, walking, scriptPose }) {
  const given = normalizePose(pose);
  if (given !== "idle" && given !== "walk") return given;
  if (dragging) return "idle";
  if (walking) return scriptPose;
  return given;
}

// ArrowLeft and ArrowRight move by 6 points, turn and pin; other keys are
// not the walker's.
export function walkerKey(key, x, width) {
  if (key !== "ArrowLeft" && key !== "ArrowRight") return null;
  const right = key === "ArrowRight";
  return { x: clampWalkerX(x + (right ? ARROW_STEP : -ARROW_STEP), width), facing: right ? "right" : "left" };
}

// A drag turns the character only when it moved by more than half a point.
export function dragFacing(from, to, facing) {
  if (to - from > 0.5) return "right";
  if (from - to > 0.5) return "left";
  return facing;
}

// The status label stands on the left once the walker is past 66.
export const statusOnLeft = (x) => x > 66;

// The composer's pose and its status key. A server's or another computer's
// reply (remote) is not thought up here, so it is not "Thinking locally".
export function composerPose({ dictating = false, writingOut = false, running = false, hasText = false, remote = false } = {}) {
  if (dictating) return { pose: "listening", status: "listening" };
  if (writingOut) return { pose: "listening", status: null };
  if (running && hasText) return { pose: "typing", status: "writingReply" };
  if (running) return { pose: "thinking", status: remote ? "thinking" : "thinkingLocally" };
  return { pose: "idle", status: null };
}

// ----- the working line of a running reply -----

export function openFence(text) {
  const marks = String(text ?? "").match(/```/g);
  return !!marks && marks.length % 2 === 1;
}

// The phase, its eyes and mood, first match wins.
export function workingPhase(input) {
  const i = input ?? {};
  const text = typeof i.text === "string" ? i.text : "";
  const reasoning = typeof i.reasoning === "string" ? i.reasoning : "";
  let phase;
  if (i.approvalWaiting) phase = "tool";
  else if (text) phase = openFence(text) ? "writing_code" : "writing";
  else if (i.engineStarting && !i.offDevice && !reasoning) phase = "warming";
  else if (i.agentTool || i.webSearch) phase = "tool";
  else if (reasoning) phase = "thinking";
  else if (i.serverPhase === "memory" || (i.readingDocument && !i.offDevice)) phase = "memory";
  else if (i.serverPhase === "preparing" || (i.memoriesUsed ?? 0) > 0 || (i.documentSources ?? 0) > 0) phase = "preparing";
  else phase = "thinking";
  return { phase, eyes: phase === "memory" ? "look" : "think", mood: moodOf(phase) };
}

export function moodOf(phase) {
  if (!phase) return "idle";
  return phase === "writing" || phase === "writing_code" ? "answering" : "thinking";
}

// The number of memories a reply used: the larger of the reported count and
// the references that came with it.
export function memoriesUsed(memories) {
  if (!memories || typeof memories !== "object") return 0;
  const used = typeof memories.used === "number" && Number.isFinite(memories.used) ? memories.used : 0;
  return Math.max(used, Array.isArray(memories.refs) ? memories.refs.length : 0);
}

// Reactive eyes of the engine line, first match wins; `lookUntil` is when
// the glance at the newest message ends.
export function reactiveEyes({ streaming = false, dictating = false, noModel = false, offline = false, now = 0, lookUntil = 0 } = {}) {
  if (streaming) return "think";
  if (dictating) return "listen";
  if (noModel || offline) return "sleep";
  if (now < lookUntil) return "look";
  return "idle";
}
export const LOOK_MS = 4000;

// The interview's question card: what the microphone and voice do first,
// then a pause, then the waits of reading and loading.
export function interviewPose({ status, listening = false, speaking = false, transcribing = false, paused = false } = {}) {
  if (listening) return "listening";
  if (speaking) return "speaking";
  if (paused) return "paused";
  if (transcribing || status === "reading" || status === "loading" || status === "movingOn") return "thinking";
  return "idle";
}
