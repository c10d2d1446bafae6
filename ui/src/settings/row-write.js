// A section's write that says a refusal on its own row: the store has
// already put the shown value back, the row says why, in `sentence`
// (with {error} for the store's words).
import { useState } from "preact/hooks";
import { fill } from "../strings/language.js";
import { errorsText } from "../strings/tables/errors.js";
import { settingsStore } from "../state/settings.js";

export function useRowWrite() {
  const store = settingsStore();
  const [rowError, setRowError] = useState({});
  const write = async (row, patch, sentence) => {
    setRowError((e) => ({ ...e, [row]: null }));
    const ok = await store.update(patch);
    if (!ok) setRowError((e) => ({ ...e, [row]: fill(sentence, { error: store.error.peek() || errorsText.fallback }) }));
    return ok;
  };
  return { rowError, write };
}
