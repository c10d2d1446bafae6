// The quick prompts: one list for the composer's picker and the library.
// Before the app first opens it lives in the web view's local storage; after
// that in the app, which takes the local list once if it has none of its own.
import { signal, batch } from "@preact/signals";
import { KEYS, read, writeChecked, remove as removeKey } from "../state/storage.js";
import { parseStored, parsesAsList, validate, copyName, validCategory, newId, NAME_MAX, renameStarters, starterSnapshot } from "./prompt-rules.js";

const cutName = (s) => [...String(s ?? "").trim()].slice(0, NAME_MAX).join("");

export function createPromptsStore({ client, storage, texts }) {
  const s = { list: signal([]), couldNotSave: signal(false), onApp: signal(false) };
  let started = false;
  // Starters shown while nothing is stored stay unstored until a change.
  let stored = false;
  let snapshot = starterSnapshot(texts());

  const persist = async (list) => {
    const json = JSON.stringify(list);
    if (s.onApp.peek()) {
      try {
        await client.call("quick_prompts_set", { json });
        s.couldNotSave.value = false;
      } catch {
        s.couldNotSave.value = true;
      }
      return;
    }
    s.couldNotSave.value = !writeChecked(KEYS.quickPrompts, json, storage);
  };
  const change = (list) => {
    stored = true;
    s.list.value = list;
    return persist(list);
  };

  s.loadLocal = () => {
    started = true;
    const text = read(KEYS.quickPrompts, storage);
    stored = text !== null;
    s.list.value = parseStored(text, texts());
  };
  s.ensure = () => { if (!started) s.loadLocal(); };

  // Once, after the app has opened: a failure anywhere keeps local storage.
  s.switchToApp = async () => {
    s.ensure();
    if (s.onApp.peek()) return true;
    let appText;
    try {
      appText = await client.call("quick_prompts_get", {});
    } catch {
      return false;
    }
    const local = read(KEYS.quickPrompts, storage);
    const appHasNone = appText === null || appText === undefined;
    if (appHasNone && local !== null && parsesAsList(local)) {
      try {
        await client.call("quick_prompts_set", { json: local });
      } catch {
        return false;
      }
      appText = local;
    }
    removeKey(KEYS.quickPrompts, storage);
    batch(() => {
      s.onApp.value = true;
      stored = typeof appText === "string";
      s.list.value = parseStored(stored ? appText : null, texts());
    });
    return true;
  };

  s.add = ({ name, text, category }) => {
    s.ensure();
    const error = validate({ name, text }, s.list.peek(), texts());
    if (error) return { error };
    const p = { id: newId(), name: String(name).trim(), text: String(text).trim() };
    if (validCategory(category)) p.category = category;
    change([...s.list.peek(), p]);
    return { ok: true, id: p.id };
  };

  // A copy of the prompt being edited, named from the form's name.
  s.duplicate = ({ name, text, category }) => {
    s.ensure();
    const list = s.list.peek();
    return s.add({ name: copyName(name, list, texts()), text, category: validCategory(category) ? category : "custom" });
  };

  s.saveTemplate = (template) => {
    s.ensure();
    const list = s.list.peek();
    let name = cutName(template.name);
    const error = validate({ name, text: template.text }, list, texts());
    if (error?.message === texts().nameTaken) name = copyName(template.name, list, texts());
    return s.add({ name, text: template.text, category: template.category });
  };

  s.update = (id, { name, text, category }) => {
    s.ensure();
    const list = s.list.peek();
    const at = list.findIndex((p) => p.id === id);
    if (at < 0) return { error: { field: "name", message: texts().gone } };
    const p = { id, name: String(name ?? "").trim(), text: String(text ?? "").trim() };
    if (validCategory(category)) p.category = category;
    const next = list.map((x, i) => (i === at ? p : x));
    const error = validate(p, next, texts());
    if (error) return { error };
    change(next);
    return { ok: true, id };
  };

  s.remove = (id) => {
    s.ensure();
    const list = s.list.peek();
    if (!list.some((p) => p.id === id)) return false;
    change(list.filter((p) => p.id !== id));
    return true;
  };

  // After the new language's table is in: untouched starters follow it.
  s.languageChanged = () => {
    const before = snapshot;
    snapshot = starterSnapshot(texts());
    if (!started) return;
    const next = renameStarters(s.list.peek(), before, snapshot);
    if (next === s.list.peek()) return;
    if (stored) change(next);
    else s.list.value = next;
  };

  return s;
}
