// Compare mode in the composer: the "Compare: a vs b" chip, the second
// model's select and the status lines saying how the two will answer.
import { useState } from "preact/hooks";
import { compareText as t } from "../strings/tables/compare.js";
import { fill } from "../strings/language.js";
import { settingsStore } from "../state/settings.js";
import { modelsStore } from "../models/stores.js";
import { compareStore } from "./chat-app.js";
import { secondProblem, statusLines, isParallel } from "./compare.js";
import { compareChoices } from "./compare-options.js";
import { ComparePicker } from "./compare-picker.jsx";

export function CompareBar({ store }) {
  const compare = compareStore();
  const [picking, setPicking] = useState(false);
  if (!compare.on.value || store.comparison.value) return null;
  const settings = settingsStore().settings.value ?? {};
  const usableRam = modelsStore().hardware.value.value?.usableRam ?? null;
  const choices = compareChoices(store, compare, { localOnly: !!settings.localOnly, usableRam });
  const second = compare.second.value;
  const problem = secondProblem({ main: choices.main, second, again: compare.again.value, rows: choices.rows });
  const cloud = choices.main.startsWith("cloud:") || second.startsWith("cloud:");
  const lines = statusLines({ problem, parallel: isParallel(choices.main, second, store.installedModels.value), cloud, memoryLimited: choices.memoryLimited }, t);
  const secondName = choices.rows.find((r) => r.value === second)?.label ?? "";
  return (
    <div class="compare-bar" data-testid="compare-bar">
      <button type="button" class="btn btn-quiet btn-small chip" data-testid="compare-chip" aria-describedby="compare-status-lines"
        onClick={() => setPicking(true)}>
        {problem === "empty" ? t.chipEmpty : fill(t.chip, { a: choices.mainName, b: secondName })}
      </button>
      <label class="compare-second">
        <span class="sr-only">{t.secondModel}</span>
        <select data-testid="compare-second" aria-label={t.secondModel} value={second}
          onChange={(e) => compare.setSecond(e.currentTarget.value)}>
          {choices.rows.map((r) => <option key={r.value} value={r.value} disabled={r.disabled}>{r.label}</option>)}
        </select>
      </label>
      <div id="compare-status-lines" role="status" data-testid="compare-lines">
        {lines.map((line) => <p key={line} class="muted small">{line}</p>)}
      </div>
      {picking ? (
        <ComparePicker compare={compare} rows={choices.rows} main={choices.main} mainName={choices.mainName} models={choices.models}
          onClose={() => { setPicking(false); document.querySelector("[data-testid=compare-chip]")?.focus(); }} />
      ) : null}
    </div>
  );
}
