// The compare picker: the second model chosen from a list with each
// model's size and whether it runs alongside the main one.
import { compareText as t } from "../strings/tables/compare.js";
import { fill } from "../strings/language.js";
import { Modal } from "../components/modal.jsx";
import { pickerRows } from "./compare.js";

export function ComparePicker({ compare, rows, main, mainName, models, onClose }) {
  const list = pickerRows(rows, t, { main, mainName, models, second: compare.second.value });
  const choose = (row) => {
    if (row.disabled) return;
    compare.setSecond(row.value);
    compare.on.value = true;
    onClose();
  };
  const first = Math.max(0, list.findIndex((r) => r.checked && !r.disabled), list.findIndex((r) => !r.disabled));
  return (
    <Modal labelledBy="compare-picker-title" testId="compare-picker-modal" onClose={onClose}>
      <h2 id="compare-picker-title">{fill(t.pickerTitle, { model: mainName })}</h2>
      <p class="muted">{t.pickerSubtitle}</p>
      <ul class="compare-picker-rows" role="list">
        {list.map((row, i) => (
          <li key={row.value}>
            <button type="button" class="compare-picker-row" data-testid="compare-picker-row" data-value={row.value}
              aria-pressed={row.checked ? "true" : "false"} aria-disabled={row.disabled ? "true" : "false"}
              autofocus={i === first} onClick={() => choose(row)}>
              <span class="compare-picker-name">{row.checked ? "✓ " : ""}{row.label}</span>
              <span class="badge">{row.badge}</span>
              <span class="muted small" data-testid="compare-picker-line">{row.line}</span>
            </button>
          </li>
        ))}
      </ul>
      <div class="modal-actions">
        {compare.on.value ? (
          <button type="button" class="btn btn-secondary" data-testid="compare-turn-off"
            onClick={() => { compare.on.value = false; onClose(); }}>{t.turnOff}</button>
        ) : null}
        <button type="button" class="btn btn-quiet" data-testid="compare-picker-cancel" onClick={onClose}>{t.cancel}</button>
      </div>
    </Modal>
  );
}
