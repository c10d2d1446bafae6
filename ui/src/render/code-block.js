// The markup of code blocks in rendered answers. The click handler, the
// style sheet and the artifacts panel find blocks by these class names and
// data attributes; the button texts are the page's language's.
import { escapeCode } from "./escape.js";
import { artifactsText as t } from "../strings/tables/artifacts.js";
import { highlight, languageKey } from "./highlight.js";

function head(label, extra = "") {
  return (
    `<div class="cb-head"><span class="cb-lang">${escapeCode(label)}</span><span class="cb-actions">${extra}` +
    `<button type="button" class="cb-open" data-open>${escapeCode(t.codeOpen)}</button>` +
    `<button type="button" class="cb-copy" data-copy>${escapeCode(t.codeCopy)}</button></span></div>`
  );
}

function ordinary(key, codeHtml) {
  const cls = key ? `hljs language-${escapeCode(key)}` : "hljs";
  return `<div class="cb">${head(key || "text")}<pre><code class="${cls}">${codeHtml}</code></pre></div>`;
}

export function plainBlock(text, info) {
  return ordinary(languageKey(info), escapeCode(text));
}

// diagram(source) answers null or { kind, svg }.
export function highlightedBlock(text, info, diagram = null) {
  const key = languageKey(info);
  const lower = key.toLowerCase();
  if ((lower === "mermaid" || lower === "mmd") && diagram) {
    const drawn = diagram(text);
    if (drawn) {
      const seg =
        `<span class="cb-seg" role="group" aria-label="Diagram view">` +
        `<button type="button" class="cb-seg-btn" data-mermaid-toggle="diagram" aria-pressed="true">Diagram</button>` +
        `<button type="button" class="cb-seg-btn" data-mermaid-toggle="code" aria-pressed="false">Code</button></span>`;
      return (
        `<div class="cb cb-mermaid" data-mermaid-view="diagram" data-mermaid-kind="${escapeCode(drawn.kind)}">${head(key, seg)}` +
        `<div class="cb-diagram" data-mermaid-stage>${drawn.svg}</div>` +
        `<pre class="cb-source"><code class="hljs language-${escapeCode(key)}">${escapeCode(text)}</code></pre></div>`
      );
    }
  }
  return ordinary(key, highlight(text, key));
}
