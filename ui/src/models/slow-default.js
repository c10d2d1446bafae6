// The slow-default question: before a model becomes the default for every
// new chat, a model that looks slow on this device is put to the person
// once. The answer is remembered per model in the setting
// `slowDefaultAnswered`. The dialog that shows the question reads
// `slowDefaultQuestion` and answers it; until then the question waits.
import { signal } from "@preact/signals";

export const slowDefaultQuestion = signal(null);

const SYSTEM_IDS = ["system-apple-intelligence", "system-gemini-nano", "system-gemini-nano-fast", "system-phi-silica"];

export function isSystemModel(model) {
  const id = typeof model?.id === "string" ? model.id.replace(/^system:/, "system-") : "";
  return model?.source === "system" || id.startsWith("system-") || SYSTEM_IDS.includes(id);
}

// null (nothing to ask), { kind: "measured", start, words } or
// { kind: "untested" }. label is the model's speed label when known.
export function slowFacts(model, label = null) {
  if (!model || isSystemModel(model)) return null;
  const bench = model.bench;
  if (bench && Number.isFinite(bench.genTps)) {
    if (bench.genTps >= 8) return null;
    return { kind: "measured", start: Math.round((Number(bench.ttftMs) || 0) / 1000), words: Math.round(bench.genTps) };
  }
  if (model.speed === "slow" || label === "slow" || label === "too_big") return { kind: "untested" };
  return null;
}

// Answers true when the model may become the default. The port reads the
// installed model, its speed label and the answered record, remembers an
// answer and starts a speed test.
export async function askSlowDefault(id, port, ask = defaultAsk) {
  let facts = null;
  let model = null;
  try {
    model = await port.installed(id);
    facts = slowFacts(model, model && !model.bench ? await port.speedLabel(id) : null);
  } catch {
    facts = null;
  }
  if (!facts) return true;
  let answered = {};
  try {
    answered = (await port.answered()) ?? {};
  } catch {
    answered = {};
  }
  if (answered[id] === true) return true;
  const choice = await ask({ id, name: model.name ?? id, facts });
  if (choice === "use") {
    try {
      await port.remember(id, answered);
    } catch {
      // The question comes back next time; the default still changes.
    }
    return true;
  }
  if (choice === "test" && facts.kind === "untested") port.startSpeedTest(id);
  return false;
}

// Shows the question until the dialog answers "use", "test" or "keep".
function defaultAsk(question) {
  return new Promise((resolve) => {
    slowDefaultQuestion.value = {
      ...question,
      answer: (choice) => {
        slowDefaultQuestion.value = null;
        resolve(choice);
      },
    };
  });
}
