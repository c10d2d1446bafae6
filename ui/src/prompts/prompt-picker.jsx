// The composer's quick prompt list, opened by "/" and a query: matching
// saved prompts, then "Manage prompts".
import { useEffect, useRef } from "preact/hooks";
import { promptsText as t } from "../strings/tables/prompts.js";
import { fill } from "../strings/language.js";
import { categoryOf, pickerMatches } from "./prompt-rules.js";
export { pickerKey } from "./prompt-rules.js";
import { promptsStore } from "./prompts.js";
import "./prompts.css";

export const PICKER_ID = "qp-picker-list";

// The entries the list offers: matches, then the library's own entry.
export function pickerOptions(query) {
  const store = promptsStore();
  store.ensure();
  return [...pickerMatches(store.list.value, query), { manage: true }];
}

export function PromptPicker({ query, options, active, onChoose }) {
  const list = useRef(null);
  const saved = promptsStore().list.value;
  const at = Math.min(Math.max(active, 0), options.length - 1);
  useEffect(() => { list.current?.querySelector(`[data-index="${at}"]`)?.scrollIntoView?.({ block: "nearest" }); }, [at, options.length]);
  const empty = saved.length === 0 ? t.pickerEmpty : options.length === 1 ? fill(t.pickerNoMatch, { query }) : null;
  return (
    <div class="qp-picker" data-testid="qp-picker">
      {empty ? <p class="muted" data-testid="qp-picker-empty">{empty}</p> : null}
      <ul id={PICKER_ID} role="listbox" aria-label={t.pickerLabel} ref={list}>
        {options.map((o, i) => (
          <li key={o.manage ? "manage" : o.id} id={`${PICKER_ID}-${i}`} role="option" class="qp-option" data-index={i}
            data-testid={o.manage ? "qp-picker-manage" : "qp-picker-option"} aria-selected={i === at ? "true" : "false"}
            onPointerDown={(e) => e.preventDefault()} onClick={() => onChoose(o)}>
            {o.manage ? <span>{t.manage}</span> : (
              <>
                <bdi>{o.name}</bdi>
                <span class="muted" dir="auto">{t.categories[categoryOf(o)]} · {[...o.text].slice(0, 60).join("")}</span>
              </>
            )}
          </li>
        ))}
      </ul>
      <p class="muted qp-picker-note">{t.note}</p>
    </div>
  );
}
