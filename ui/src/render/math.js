// Formulas in Markdown: `$$…$$` blocks and `$…$`/`$$…$$` inline, drawn by
// KaTeX. A run of two prices ("$5 and $6") stays text: the closing dollar
// sign may not be followed by a digit nor preceded by a space. Until the
// rich renderers are in, a formula shows as its source.
import { escapeLabel } from "./escape.js";
import { noteMissingRenderers, richRenderers } from "./rich.js";

export function renderMath(tex, display, raw) {
  const rich = richRenderers.value;
  if (!rich) {
    noteMissingRenderers();
    return escapeLabel(raw);
  }
  try {
    const html = rich.formulaHtml(tex, display);
    const cls = display ? "math-display" : "math-inline";
    return `<span class="${cls}" role="math" aria-label="${escapeLabel(tex.trim())}">${html}</span>`;
  } catch {
    return escapeLabel(raw);
  }
}

const blockRule = /^ {0,3}\$\$([\s\S]+?)\$\$[ \t]*(?:\n+|$)/;
const inlineDisplay = /^\$\$([\s\S]+?)\$\$/;
const inlineText = /^\$(?![\s$])((?:\\[^\n]|[^\\\n$])+?)(?<!\s)\$(?!\d)/;

export const mathExtension = {
  extensions: [
    {
      name: "mathBlock",
      level: "block",
      start(src) {
        const m = /^ {0,3}\$\$/m.exec(src);
        return m ? m.index : undefined;
      },
      tokenizer(src) {
        const m = blockRule.exec(src);
        if (!m || !m[1].trim()) return undefined;
        return { type: "mathBlock", raw: m[0], text: m[1], display: true };
      },
      renderer(token) {
        return `<p>${renderMath(token.text, true, token.raw.trim())}</p>\n`;
      },
    },
    {
      name: "math",
      level: "inline",
      start(src) {
        const i = src.indexOf("$");
        return i < 0 ? undefined : i;
      },
      tokenizer(src) {
        const d = inlineDisplay.exec(src);
        if (d && d[1].trim()) return { type: "math", raw: d[0], text: d[1], display: true };
        const m = inlineText.exec(src);
        if (m) return { type: "math", raw: m[0], text: m[1], display: false };
        return undefined;
      },
      renderer(token) {
        return renderMath(token.text, token.display, token.raw);
      },
    },
  ],
};
