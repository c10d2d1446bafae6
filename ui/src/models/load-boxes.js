// What a library row says about loading its model: the tight-load box when
// the memory preflight asked first, the load-failure box when a load
// failed, and the speed estimate beside a model's speed label. Pure rules;
// the row draws them.
import { engineSentence } from "../chat/engine-sentence.js";
import { isSystemModel } from "./slow-default.js";
import { fill } from "../strings/language.js";
import { intlLocale } from "../strings/formats.js";

// null, or { message, needsLoad, suggestion } for the row of modelId.
// needsLoad: the quick speed test asked for this load.
export function tightBox(confirmation, modelId, needsLoadFor = null) {
  if (!confirmation || confirmation.modelId !== modelId || !confirmation.message) return null;
  const suggestion = confirmation.suggestion && confirmation.suggestion.modelId ? confirmation.suggestion : null;
  return { message: confirmation.message, needsLoad: needsLoadFor === modelId, suggestion };
}

// null, or { text, sentence, details } for the row of modelId; sentence is
// the explanation alone, for the details panel's state line. A sentence that
// already says the model couldn't start stands as it is; anything else
// names the model and gives the engine's explanation, with the raw text
// as details when the explanation hides it.
export function failureBox(failure, modelId, name, texts, nameOf = (id) => id) {
  if (!failure || failure.modelId !== modelId) return null;
  const message = String(failure.message ?? "");
  if (message.startsWith("This model couldn't start")) return { text: message, sentence: message, details: null };
  const explained = failure.said ? { sentence: message, details: null } : engineSentence(failure.kind ?? null, message, nameOf);
  // The row's sentence follows a full stop, so it starts with a capital.
  const sentence = explained.sentence.charAt(0).toUpperCase() + explained.sentence.slice(1);
  const details = explained.details;
  return { text: fill(texts.couldNotLoad, { name, reason: sentence }), sentence, details: details || null };
}

// The ids whose speed label the screen asks the app for: catalogue and
// installed alike, once each, in a stable order, no system models.
export function speedLabelIds(catalogue = [], installed = []) {
  const ids = new Set();
  for (const m of [...(catalogue ?? []), ...(installed ?? [])]) {
    if (m && typeof m.id === "string" && m.id && !isSystemModel(m)) ids.add(m.id);
  }
  return [...ids].sort();
}

// The estimate text, or null. A measured test on the model wins over the
// app's label reply; the reply says whether its rate was measured here.
// A short test is no finer than that: one decimal below a hundred, two
// significant figures above.
export function speedEstimate(model, cached, texts, { thisDevice, lang = "en" }) {
  const number = (n) => new Intl.NumberFormat(intlLocale(lang), n < 100 ? { maximumFractionDigits: 1 } : { maximumSignificantDigits: 2 }).format(n);
  const gen = Number(model?.bench?.genTps);
  if (model?.bench && Number.isFinite(gen)) return fill(texts.estimateTested, { n: number(gen), thisDevice });
  const rate = Number(cached?.tokensPerSecond);
  if (!cached || !Number.isFinite(rate)) return null;
  const text = cached.measured ? texts.estimateTested : texts.estimateUntested;
  return fill(text, { n: number(rate), thisDevice });
}
