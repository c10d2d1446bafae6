// The file the page fetches after its first screen (built on its own as
// assets/rich-render.js, with KaTeX's style sheet beside it as
// assets/rich-render.css): KaTeX and the code highlighter with exactly the
// grammars answers need most. The markup around their output is the main
// bundle's.
import katex from "katex";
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

const grammars = { bash, c, cpp, csharp, css, diff, go, ini, java, javascript, json, kotlin, markdown, python, rust, sql, swift, typescript, xml, yaml };
for (const [name, grammar] of Object.entries(grammars)) hljs.registerLanguage(name, grammar);

export const grammarNames = Object.keys(grammars);

// Throws on a formula KaTeX cannot read.
export function formulaHtml(tex, display) {
  return katex.renderToString(tex, { displayMode: display, throwOnError: true, output: "html", strict: "ignore" });
}

// `name` is lower case; aliases count.
export function hasGrammar(name) {
  return !!hljs.getLanguage(name);
}

export function highlightCode(text, name) {
  return hljs.highlight(text, { language: name, ignoreIllegals: true }).value;
}
