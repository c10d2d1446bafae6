// The one prompts store of the page, over the app's command client and the
// web view's local storage; untouched starters follow the display language.
import { call } from "../ipc/client.js";
import { promptsText } from "../strings/tables/prompts.js";
import { loadLanguage, onLanguageChange } from "../strings/language.js";
import { createPromptsStore } from "./prompts-store.js";

let store = null;
export function promptsStore() {
  if (!store) {
    store = createPromptsStore({ client: { call }, texts: () => promptsText });
    onLanguageChange((code) => { loadLanguage(code).then(() => store.languageChanged()); });
  }
  return store;
}
