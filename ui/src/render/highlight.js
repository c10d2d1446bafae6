// Code highlighting. The highlighter itself comes with the rich renderers
// (rich-render.js); until they are in, or for a language without a grammar,
// code shows as escaped text. The names here are plain data, always at hand.
import { escapeCode } from "./escape.js";
import { noteMissingRenderers, richRenderers } from "./rich.js";

export const grammarNames = [
  "bash", "c", "cpp", "csharp", "css", "diff", "go", "ini", "java", "javascript",
  "json", "kotlin", "markdown", "python", "rust", "sql", "swift", "typescript", "xml", "yaml",
];

// The first word of a fence's info string, reduced to a safe key.
export function languageKey(info) {
  const word = String(info ?? "").trim().split(/\s+/)[0] ?? "";
  return word.replace(/[^A-Za-z0-9_+#-]/g, "").slice(0, 24);
}

export function knowsLanguage(key) {
  const rich = richRenderers.value;
  return !!key && !!rich?.hasGrammar(key.toLowerCase());
}

export function highlight(text, key) {
  const lower = String(key ?? "").toLowerCase();
  const rich = richRenderers.value;
  if (lower && !rich) noteMissingRenderers();
  if (lower && rich?.hasGrammar(lower)) {
    try {
      return rich.highlightCode(text, lower);
    } catch {
      // an escaped block is still readable
    }
  }
  return escapeCode(text);
}
