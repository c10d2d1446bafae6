// Compare mode's rules: which second models may answer beside the main one,
// whether the two run at once, what the picker and the status lines say.
// Pure functions over the model lists the page holds.
import { fill } from "../strings/language.js";

const GIB = 1024 ** 3;
// Two local models need their sizes and a fifth more again in memory; the
// picker shows this same figure, so the number it prints is the one that
// decides.
export const PAIR_FACTOR = 1.2;

const SYSTEM_IDS = new Set(["system-apple-intelligence", "system-gemini-nano", "system-gemini-nano-fast", "system-phi-silica"]);

const sizeOf = (m) => {
  const bytes = Number(m?.totalSizeBytes) > 0 ? Number(m.totalSizeBytes) : Number(m?.sizeBytes);
  return bytes > 0 ? bytes : null;
};

// "cloud", "link:{device}", "system" or "local-gguf".
export function engineKind(key, models = []) {
  const text = String(key ?? "");
  if (text.startsWith("cloud:")) return "cloud";
  if (text.startsWith("link:")) {
    const rest = text.slice(5);
    const cut = rest.indexOf("/");
    return `link:${cut >= 0 ? rest.slice(0, cut) : rest}`;
  }
  if (SYSTEM_IDS.has(text)) return "system";
  const model = (Array.isArray(models) ? models : []).find((m) => m?.id === text);
  return model?.source === "system" ? "system" : "local-gguf";
}

// A cloud model is asked in turn with anything; two different engines
// otherwise answer at the same time.
export function isParallel(left, right, models = []) {
  const a = engineKind(left, models);
  const b = engineKind(right, models);
  return a !== "cloud" && b !== "cloud" && a !== b;
}

// Whether two models exist to compare: this device's usable ones plus the
// usable servers' models.
export function compareAvailable(usableModels, serverRows = []) {
  const servers = (Array.isArray(serverRows) ? serverRows : []).filter((r) => r && !r.disabled && r.value).length;
  return (Array.isArray(usableModels) ? usableModels.length : 0) + servers >= 2;
}

// The pair's memory in GiB (sizes × PAIR_FACTOR), or null when a size is
// unknown.
export function pairGiB(mainModel, model) {
  const a = sizeOf(mainModel);
  const b = sizeOf(model);
  if (a === null || b === null) return null;
  return ((a + b) / GIB) * PAIR_FACTOR;
}

// Whether the pair is too big for the usable memory; false when anything
// needed is unknown or the main model is not an installed local one.
export function tooBigTogether(mainModel, model, usableRam) {
  if (!mainModel || engineKind(mainModel.id, [mainModel]) !== "local-gguf" || !(Number(usableRam) > 0)) return false;
  const need = pairGiB(mainModel, model);
  return need !== null && need * GIB > Number(usableRam);
}

// The second model's options. `options` are the picker's rows (the first,
// the default row, is dropped); `models` the installed usable models.
// Answers {rows, memoryLimited}: the first row is {value "", label "Pick a
// model"}.
export function secondOptions(options, t, { main = "", second = "", models = [], usableRam = null } = {}) {
  const list = Array.isArray(models) ? models : [];
  const mainModel = list.find((m) => m.id === main) ?? null;
  const rows = [{ value: "", label: t.pickModel, disabled: false }];
  let memoryLimited = false;
  for (const row of (Array.isArray(options) ? options : []).slice(1)) {
    if (!row || row.value === main || !row.value) continue;
    const model = list.find((m) => m.id === row.value) ?? null;
    let { disabled } = row;
    if (model && model.fit === "tooBig") disabled = true;
    if (!disabled && model && tooBigTogether(mainModel, model, usableRam)) {
      memoryLimited = true;
      rows.push({ ...row, disabled: true, tooLarge: true, label: `${row.label} (${t.tooLargeAlongside})`, meta: `${row.meta ?? ""} · ${t.tooLargeAlongside}` });
      continue;
    }
    rows.push({ ...row, disabled: !!disabled });
  }
  if (second && second !== main && !rows.some((r) => r.value === second)) {
    const label = second.startsWith("cloud:")
      ? fill(t.unavailableCloud, cloudParts(second))
      : fill(t.unavailableId, { id: second });
    rows.push({ value: second, label, group: t.yourServers, disabled: true });
  }
  return { rows, memoryLimited };
}

function cloudParts(key) {
  const rest = key.slice(6);
  const cut = rest.indexOf("/");
  return { label: cut >= 0 ? rest.slice(0, cut) : rest, model: cut >= 0 ? rest.slice(cut + 1) : "" };
}

// Why the second model cannot be used, or null: "empty", "same" (also the
// choose-again mark) or "unusable".
export function secondProblem({ main, second, again = false, rows = [] }) {
  if (!second) return "empty";
  if (second === main || again) return "same";
  const row = rows.find((r) => r.value === second);
  if (!row || row.disabled) return "unusable";
  return null;
}

// The status lines under the composer while compare is on and no
// comparison is open.
export function statusLines({ problem, parallel, cloud, memoryLimited }, t) {
  const lines = [];
  if (problem === "unusable") lines.push(t.pickAnother);
  else if (problem === "same") lines.push(t.pickDifferent);
  else if (problem === "empty") lines.push(t.isOn, t.pickSecond);
  else if (cloud) lines.push(t.cloudInTurn);
  else if (parallel) lines.push(t.atOnce);
  else lines.push(t.inTurn);
  if (memoryLimited) lines.push(t.memoryDisabled);
  return lines;
}

// The picker's rows: every option but the empty one, with its size badge
// and its line.
export function pickerRows(rows, t, { main = "", mainName = "", models = [], second = "" } = {}) {
  const list = Array.isArray(models) ? models : [];
  const mainModel = list.find((m) => m.id === main) ?? null;
  return rows.filter((r) => r.value && r.value !== main).map((r) => {
    const model = list.find((m) => m.id === r.value) ?? null;
    const size = sizeOf(model);
    const badge = size !== null ? `${(size / GIB).toFixed(1)} GB` : r.group ?? "";
    const need = model ? pairGiB(mainModel, model) : null;
    const ram = need === null ? null : need.toFixed(1);
    let line;
    if (r.disabled) line = ram !== null ? fill(t.tooLargeRam, { ram }) : t.tooLargeLine;
    else line = ram !== null ? fill(t.fitsAlongside, { model: mainName, ram }) : t.atOnce;
    return { value: r.value, label: r.label, badge, line, disabled: !!r.disabled, checked: r.value === second };
  });
}

// One side as the panel draws it: {closed, text, error, finish} of its
// stream. Answers what its body shows first: "consent", "waiting",
// "working", "text", "consentError", "error", "stopped" or "empty".
export function sideBody(side, { which, parallel, otherClosed, cloud = false, asking = false }) {
  const consent = side.error && (side.error.kind === "consent_denied" || side.error.kind === "consent_expired");
  if (!side.closed && !side.text && !side.error) {
    if (cloud && asking) return "consent";
    if (which === "right" && !parallel && !otherClosed && !side.started) return "waiting";
    return "working";
  }
  if (consent) return "consentError";
  if (side.error) return "error";
  if (side.text) return "text";
  return side.closed ? "stopped" : "working";
}

// The panel's polite status.
export function panelStatus(left, right, t) {
  if (right.closed && !right.text && !right.error && right.finish === "cancelled") return t.stoppedSecond;
  if (left.closed && right.closed && left.text && right.text) return t.bothReady;
  if (left.closed && !right.closed) return t.firstDone;
  return "";
}

// The line under both columns once both ended.
export function panelFoot(left, right, { cloud = false }, t) {
  if (!left.closed || !right.closed) return "";
  if (!left.text && !right.text) return t.neither;
  return cloud ? t.deletedCloud : t.deleted;
}

// Whether "Keep this answer" may be pressed.
export function canKeep(left, right, { asking = false, ids = true } = {}) {
  return left.closed && right.closed && !asking && ids;
}
