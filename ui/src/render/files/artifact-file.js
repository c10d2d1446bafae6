// An artifact saved as Markdown, plain text, HTML or PDF.
import { fileName, markdownFile } from "./text-rules.js";
import { htmlFile } from "./html.js";
import { pdfFile } from "./pdf.js";
import { buildReplyFile } from "./save.js";

const tidy = (s) => String(s ?? "").replace(/\r\n?/g, "\n").replace(/[ \t]+$/gm, "").replace(/\s+$/, "");
const isMarkdown = (a) => a.kind === "code" && (a.lang === "md" || a.lang === "markdown");

export function artifactMarkdown(a) {
  const source = tidy(a.source);
  if (isMarkdown(a)) return source;
  const longest = Math.max(0, ...[...source.matchAll(/`+/g)].map((m) => m[0].length));
  const fence = "`".repeat(Math.max(3, longest + 1));
  const info = a.kind === "mermaid" || a.kind === "html" || a.kind === "svg" ? a.kind : a.lang;
  return `${fence}${info}\n${source}\n${fence}`;
}

const ENTITIES = { "&nbsp;": " ", "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&apos;": "'" };

export function pageText(html) {
  return String(html ?? "")
    .replace(/<(script|style)\b[\s\S]*?<\/\1\s*>/gi, "")
    .replace(/<(?:br|hr)\b[^>]*>/gi, "\n")
    .replace(/<\/(?:p|div|li|tr|h[1-6]|blockquote|pre|section|article|header|footer)\s*>/gi, "\n")
    .replace(/<\/(?:td|th)\s*>/gi, " | ")
    .replace(/<[^>]*>/g, "")
    .replace(/&(?:nbsp|amp|lt|gt|quot|#39|apos);/g, (e) => ENTITIES[e])
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

const encode = (s) => new TextEncoder().encode(s);

// { name, bytes, lossy }.
export function buildArtifactFile(a, format, name, { sanitize } = {}) {
  const title = name || "Artifact";
  const options = sanitize ? { sanitize, rawHtml: true } : { rawHtml: true };
  if (a.kind === "html" && format === "html") return { name: fileName(title, "html"), bytes: encode(htmlFile(a.source, title, options)), lossy: false };
  if (a.kind === "svg" && format === "html") {
    return { name: fileName(title, "html"), bytes: encode(htmlFile(`<figure class="doc-diagram">${a.source}</figure>`, title, options)), lossy: false };
  }
  if (a.kind === "html" && (format === "txt" || format === "pdf")) {
    const text = pageText(a.source) || String(a.source ?? "");
    if (format === "pdf") {
      const pdf = pdfFile(text, title);
      return { name: fileName(title, "pdf"), bytes: pdf.bytes, lossy: pdf.lossy };
    }
    return { name: fileName(title, "txt"), bytes: encode(`${title}\n\n${tidy(text)}\n`), lossy: false };
  }
  if (format === "txt") {
    if (isMarkdown(a)) return buildReplyFile(a.source, "txt", title);
    const source = tidy(a.source);
    return { name: fileName(title, "txt"), bytes: encode(source ? `${title}\n\n${source}\n` : `${title}\n`), lossy: false };
  }
  if (format === "md") return { name: fileName(title, "md"), bytes: encode(markdownFile(artifactMarkdown(a), title)), lossy: false };
  return buildReplyFile(artifactMarkdown(a), format, title);
}
