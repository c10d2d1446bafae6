// What the start-up report means for the person: its outcome, the list of
// problems the banner and the reset section show, and the verdict.

const QUIET_ENGINE = ["ok", "no_model_selected", "checking", "bundled_model_preparing", "verifying_stored_model"];
const CHECKING_ENGINE = ["checking", "bundled_model_preparing", "verifying_stored_model"];
const KIND_WORDS = { correction_review: "correctionReview", extraction_run: "extractionRun", forget: "forget", export: "export" };
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

// A usable model makes "no model selected" no problem.
export function adjusted(report, usableModel) {
  if (!report || !usableModel || report.engine?.kind !== "no_model_selected") return report;
  return { ...report, engine: { kind: "ok" } };
}

function listed(report) {
  const ops = report.interrupted_operations;
  return ops?.kind === "ok" && Array.isArray(ops.operations) ? ops.operations : [];
}

export function outcome(report) {
  if (report.already_running) return { kind: "blocked", reason: "already_running" };
  if (report.lock_unavailable) return { kind: "blocked", reason: "lock_unavailable" };
  const operational = { kind: "operational", operations: listed(report), engine: report.engine ?? null, custody: report.custody ?? null };
  if (report.starting) return operational;
  if (report.schema == null && report.disk_space?.status !== "sufficient") return { kind: "blocked", reason: "disk_space" };
  if (report.schema != null && report.schema.kind !== "ok") return { kind: "blocked", reason: "schema" };
  if (report.interrupted_operations?.kind === "read_failed") return { kind: "blocked", reason: "interrupted_operations_unreadable" };
  return operational;
}

const waitingReading = (op) => op.operation_type === "extraction_run" && op.last_completed_step === "candidates_pending";
const custodyVerified = (c) => !!(c?.encryption_on && c?.screen_lock_ok && c?.backup_excluded);

function readingName(name) {
  const n = String(name ?? "").trim();
  if (n === "" || UUID.test(n) || ["chat message ", "photo in message ", "typed in Remember ", "brought from "].some((p) => n.startsWith(p))) return "";
  return n;
}

// Each problem is {kind, text}; `t` is the settings texts' `problems` table.
export function problems(report, { storageProtection = false, t }) {
  if (!report || report.starting) return [];
  const out = outcome(report);
  if (out.kind === "blocked") return [{ kind: "blocked", text: t.blocked }];
  const list = [];
  for (const op of out.operations) {
    if (waitingReading(op)) continue;
    let text;
    if (op.operation_type === "extraction_run") {
      const name = readingName(op.entity_name);
      text = name ? t.readingStoppedNamed.replace("{name}", name) : t.readingStopped;
    } else {
      text = t.didNotFinish[KIND_WORDS[op.operation_type]] ?? t.didNotFinish.other;
    }
    list.push({ kind: "interrupted", text });
  }
  const engine = out.engine?.kind;
  if (engine && !QUIET_ENGINE.includes(engine)) list.push({ kind: "engine", text: engine === "not_found" ? t.engineMissing : t.engine });
  if (storageProtection && out.custody?.applicable && !custodyVerified(out.custody)) list.push({ kind: "custody", text: t.custody });
  return list;
}

// "checking", "on_computer" or "needs_attention". Custody counts as the
// problem list counts it, only with storage protection on, so the verdict
// never says "Needs attention" over a list of good news.
export function verdict(report, { checking = false, storageProtection = false } = {}) {
  if (checking || !report || report.starting || CHECKING_ENGINE.includes(report.engine?.kind)) return "checking";
  const out = outcome(report);
  if (out.kind === "blocked") return "needs_attention";
  if (!out.operations.every(waitingReading)) return "needs_attention";
  if (!["ok", "no_model_selected"].includes(out.engine?.kind ?? "ok")) return "needs_attention";
  if (storageProtection && out.custody?.applicable && !custodyVerified(out.custody)) return "needs_attention";
  return "on_computer";
}

// The banner's line: the first problem, and how many more.
export function bannerText(list, more) {
  if (list.length === 0) return "";
  return list.length === 1 ? list[0].text : `${list[0].text}${more.replace("{n}", String(list.length - 1))}`;
}
