// A saved answer as one standalone HTML document: the chat's Markdown
// rendering with code and diagrams, its own style sheet and a policy that
// lets it load nothing.
import { Marked } from "marked";
import { mathExtension } from "../math.js";
import { highlight, languageKey } from "../highlight.js";
import { escapeCode } from "../escape.js";
import { renderDiagram } from "../diagram/index.js";
import { makeSanitizer } from "../sanitize.js";
import { titleOf } from "./text-rules.js";

// Made for the first file, not as the page loads.
let docMarked = null;
function documentMarked() {
  if (docMarked) return docMarked;
  docMarked = new Marked({ gfm: true, breaks: true, async: false });
  docMarked.use(mathExtension);
  docMarked.use({
    renderer: {
      code(token) {
        const key = languageKey(token.lang);
        const lower = key.toLowerCase();
        if (lower === "mermaid" || lower === "mmd") {
          const drawn = renderDiagram(token.text);
          if (drawn) {
            const caption = drawn.title ? `<figcaption class="doc-diagram-caption">${escapeCode(drawn.title)}</figcaption>` : "";
            return `<figure class="doc-diagram" data-mermaid-kind="${escapeCode(drawn.kind)}">${drawn.svg}${caption}</figure>`;
          }
        }
        const cls = key ? `hljs language-${escapeCode(key)}` : "hljs";
        return `<div class="doc-code"><div class="doc-code-head">${escapeCode(key || "text")}</div><pre><code class="${cls}">${highlight(token.text, key)}</code></pre></div>`;
      },
    },
  });
  return docMarked;
}

const styles = `:root{--bg:#faf8f5;--surface:#fff;--surface-2:#f4f1fa;--surface-3:#ece8f5;--hairline:#e4e1ec;--line:#cfc9dc;--border-control:#8b859a;--text:#1a1a1f;--text-2:#55535e;--text-3:#6c6875;--accent:#5a25ae;--accent-soft:#f1eafc;--on-accent:#fff;--ok:#1e7a4c;--warn:#8a5a00;--danger:#b3261e;--coral:#e94d35;--code-bg:#f8f6fc}
*{box-sizing:border-box}body{margin:0;padding:32px 20px 56px;background:var(--bg);color:var(--text);font:16px/1.6 "Source Sans 3",system-ui,-apple-system,"Segoe UI",sans-serif}
.doc-page{max-width:780px;margin:0 auto;padding:40px 44px;background:var(--surface);border:1px solid var(--hairline);border-radius:14px}
.doc-header{border-bottom:2px solid var(--accent);margin-bottom:24px}.doc-title{margin:0 0 8px}
h2{color:var(--accent)}a{color:var(--accent)}
blockquote{margin:12px 0;padding:8px 14px;border-left:3px solid var(--accent);background:var(--accent-soft)}
table{border-collapse:collapse;display:block;overflow-x:auto}th,td{border:1px solid var(--hairline);padding:4px 10px}tr:nth-child(even) td{background:#fcfbfd}
code,pre{direction:ltr;font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:.9em}pre{margin:0;padding:10px 14px;overflow-x:auto}
.doc-code{border:1px solid var(--hairline);border-radius:8px;background:var(--code-bg);margin:12px 0}.doc-code-head{padding:4px 12px;font-size:11px;text-transform:uppercase;letter-spacing:.05em;color:var(--text-3);border-bottom:1px solid var(--hairline)}
.hljs-comment,.hljs-quote{color:var(--text-3);font-style:italic}.hljs-keyword,.hljs-selector-tag,.hljs-built_in,.hljs-type{color:var(--accent)}.hljs-string,.hljs-regexp,.hljs-addition{color:var(--ok)}.hljs-number,.hljs-literal,.hljs-symbol,.hljs-attr{color:var(--warn)}.hljs-title,.hljs-section,.hljs-name{font-weight:600}.hljs-deletion{color:var(--danger)}
.doc-diagram{margin:16px 0;text-align:center}.doc-diagram-caption{color:var(--text-2);font-size:13px}.mmd-svg{max-width:100%;height:auto;font-size:12px}
.mmd-node{fill:var(--surface-2);stroke:var(--border-control);stroke-width:1.5}.mmd-node-diamond,.mmd-node-accent,.mmd-node-actor{fill:var(--accent-soft);stroke:var(--accent)}.mmd-node-root{fill:var(--accent);stroke:var(--accent)}
.mmd-label,.mmd-title,.mmd-note-label{fill:var(--text)}.mmd-label-root{fill:var(--on-accent)}.mmd-edge{stroke:var(--text-2);stroke-width:1.5;fill:none}.mmd-edge-dashed{stroke-dasharray:5 4}.mmd-edge-thick{stroke:var(--accent);stroke-width:2.5}
.mmd-arrow{fill:var(--text-2)}.mmd-arrow-open{stroke:var(--text-2);fill:none}.mmd-edge-label-bg{fill:var(--surface);stroke:var(--hairline)}.mmd-edge-label,.mmd-seq-label,.mmd-legend-label,.mmd-subgraph-label{fill:var(--text-2)}
.mmd-subgraph-box{fill:var(--surface-2);fill-opacity:.45;stroke:var(--line);stroke-dasharray:4 3}.mmd-lifeline{stroke:var(--line);stroke-dasharray:4 4}.mmd-note{fill:var(--surface-3);stroke:var(--line)}
.mmd-seq-badge{fill:var(--accent-soft);stroke:var(--accent)}.mmd-seq-badge-text{fill:var(--accent)}.mmd-state-start,.mmd-state-end-inner{fill:var(--accent)}.mmd-state-end-outer{stroke:var(--accent);fill:none}
.mmd-pie-slice{stroke:var(--surface)}.mmd-pie-0{fill:var(--accent)}.mmd-pie-1{fill:var(--ok)}.mmd-pie-2{fill:var(--warn)}.mmd-pie-3{fill:var(--coral)}.mmd-pie-4{fill:#9c7cd4}.mmd-pie-5{fill:#5fa985}.mmd-pie-6{fill:#c19a4b}.mmd-pie-7{fill:#d06d67}
.math-display{display:block;text-align:center;overflow-x:auto}
@media (max-width:640px){body{padding:12px 8px 32px}.doc-page{padding:20px 18px}}
@media print{body{background:none;padding:0}.doc-page{border:0;padding:0;max-width:none}}`;

export function htmlFile(text, title, { sanitize = makeSanitizer(), rawHtml = false } = {}) {
  const source = String(text ?? "").replace(/\r\n?/g, "\n");
  const name = title ? String(title).replace(/\n/g, " ").trim() : titleOf(source);
  const rendered = rawHtml ? source : documentMarked().parse(source);
  const body = sanitize ? sanitize(rendered) : escapeCode(rendered);
  const header = rawHtml || /^\s*<h1[\s>]/i.test(body) ? "" : `<header class="doc-header"><h1 class="doc-title">${escapeCode(name)}</h1></header>`;
  return [
    "<!DOCTYPE html>",
    '<html lang="en" dir="auto">',
    "<head>",
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data:;">`,
    `<title>${escapeCode(name)}</title>`,
    `<style>${styles}</style>`,
    "</head>",
    "<body>",
    `<main class="doc-page">${header}<article class="doc-prose" dir="auto">${body}</article></main>`,
    "</body>",
    "</html>",
    "",
  ].join("\n");
}
