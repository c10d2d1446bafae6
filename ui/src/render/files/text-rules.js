// Text rules shared by the saved files: the title of an answer, its file
// name, and inline Markdown reduced to its text.
const entities = { "&nbsp;": " ", "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&apos;": "'" };

export function inlineText(text) {
  // Escaped marks are set aside first, so they never pair up as emphasis.
  return String(text)
    .replace(/\\([!-/:-@[-`{-~])/g, (_, c) => String.fromCharCode(0xe000 + c.charCodeAt(0)))
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\(([^)]*)\)/g, (_, label, href) => {
      const address = href.trim();
      return !address || address === label || /^javascript:/i.test(address) ? label : `${label} (${address})`;
    })
    .replace(/`([^`]*)`/g, "$1")
    .replace(/\$\$([^$]+)\$\$/g, "$1")
    .replace(/\$([^$\n]+)\$/g, "$1")
    .replace(/(\*\*\*|___)(.+?)\1/g, "$2")
    .replace(/(\*\*|__)(.+?)\1/g, "$2")
    .replace(/(\*|_)(.+?)\1/g, "$2")
    .replace(/~~(.+?)~~/g, "$1")
    .replace(/<[^>]+>/g, "")
    .replace(/&(nbsp|amp|lt|gt|quot|#39|apos);/g, (m) => entities[m])
    .replace(/[\ue000-\ue07f]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xe000));
}

const fence = /^\s*(```|~~~)/;
const rule = /^\s*([-*_])(\s*\1){2,}\s*$/;

export function titleOf(text) {
  let inFence = false;
  for (const line of String(text ?? "").replace(/\r\n?/g, "\n").split("\n")) {
    // A code block's lines name nothing.
    if (fence.test(line)) inFence = !inFence;
    if (inFence || !line.trim() || fence.test(line) || rule.test(line)) continue;
    let t = inlineText(line.trim().replace(/^#+\s*/, "").replace(/\s*#+\s*$/, "")).replace(/\s+/g, " ").trim();
    if (!t) continue;
    if (t.length > 64) t = `${t.slice(0, 61).trim()}...`;
    return t;
  }
  return "Tolvar Document";
}

export function fileName(title, format) {
  const base = String(title)
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 48);
  return `${base || "tolvar-note"}.${format}`;
}

export function markdownFile(text, title) {
  const body = String(text ?? "").replace(/\r\n?/g, "\n").trim();
  if (!title) return body ? `${body}\n` : "";
  if (!body) return `# ${title}\n`;
  const first = body.split("\n")[0];
  const h1 = /^#\s+(.*)$/.exec(first);
  if (h1 && h1[1].trim().toLowerCase() === String(title).toLowerCase()) return `${body}\n`;
  return `# ${title}\n\n${body}\n`;
}

export function plainTextFile(text, title) {
  const lines = String(text ?? "").replace(/\r\n?/g, "\n").split("\n");
  const out = [];
  let open = null;
  const separator = (l) => /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/.test(l) && l.includes("-");
  lines.forEach((line, i) => {
    const f = /^[ \t]*(`{3,}|~{3,})(.*)$/.exec(line);
    if (open) {
      if (f && f[1][0] === open[0] && f[1].length >= open.length && !f[2].trim()) open = null;
      else out.push(line);
      return;
    }
    if (f) {
      open = f[1];
      return;
    }
    if (!line.trim()) return out.push("");
    if (rule.test(line)) return out.push("---");
    if (separator(line) && line.includes("|")) return undefined;
    const nextToSeparator = (lines[i + 1] && separator(lines[i + 1]) && lines[i + 1].includes("|")) || (lines[i - 1] && separator(lines[i - 1]) && lines[i - 1].includes("|"));
    if (line.includes("|") && (line.trim().startsWith("|") || nextToSeparator)) {
      const cells = line.trim().replace(/^\||\|$/g, "").split("|").map((c) => inlineText(c.trim()));
      if (cells.length >= 2) return out.push(cells.join(" | "));
    }
    let m;
    if ((m = /^\s*#{1,6}\s+(.*)$/.exec(line)) || (m = /^\s*>\s?(.*)$/.exec(line))) return out.push(inlineText(m[1].replace(/\s*#+\s*$/, "")).trim());
    if ((m = /^(\s*)[-*+]\s+\[([ xX])\]\s+(.*)$/.exec(line))) return out.push(`${m[1].slice(0, 6)}[${m[2].trim() ? "x" : " "}] ${inlineText(m[3])}`);
    if ((m = /^(\s*)[-*+]\s+(.*)$/.exec(line))) return out.push(`${m[1].slice(0, 6)}- ${inlineText(m[2])}`);
    if ((m = /^(\s*)(\d+)[.)]\s+(.*)$/.exec(line))) return out.push(`${m[1].slice(0, 6)}${m[2]}. ${inlineText(m[3])}`);
    return out.push(inlineText(line));
  });
  let body = out.join("\n").replace(/\n{3,}/g, "\n\n").trim();
  if (title) {
    if (!body) body = String(title);
    else if (body.split("\n")[0].toLowerCase() !== String(title).toLowerCase()) body = `${title}\n\n${body}`;
  }
  return body ? `${body}\n` : "";
}
