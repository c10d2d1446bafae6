// The code highlighter with exactly the grammars answers need most; any
// other language shows as escaped text.
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import csharp from "highlight.js/lib/languages/csharp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import ini from "highlight.js/lib/languages/ini";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import kotlin from "highlight.js/lib/languages/kotlin";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import swift from "highlight.js/lib/languages/swift";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { escapeCode } from "./escape.js";

const grammars = { bash, c, cpp, csharp, css, diff, go, ini, java, javascript, json, kotlin, markdown, python, rust, sql, swift, typescript, xml, yaml };
for (const [name, grammar] of Object.entries(grammars)) hljs.registerLanguage(name, grammar);

export const grammarNames = Object.keys(grammars);

// The first word of a fence's info string, reduced to a safe key.
export function languageKey(info) {
  const word = String(info ?? "").trim().split(/\s+/)[0] ?? "";
  return word.replace(/[^A-Za-z0-9_+#-]/g, "").slice(0, 24);
}

export function knowsLanguage(key) {
  return !!key && !!hljs.getLanguage(key.toLowerCase());
}

export function highlight(text, key) {
  const lower = String(key ?? "").toLowerCase();
  if (lower && hljs.getLanguage(lower)) {
    try {
      return hljs.highlight(text, { language: lower, ignoreIllegals: true }).value;
    } catch {
      // an escaped block is still readable
    }
  }
  return escapeCode(text);
}
