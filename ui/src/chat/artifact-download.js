// The raw file of an artifact: its name, extension and content type.
const CODE_EXTENSIONS = {
  bash: "sh", c: "c", cpp: "cpp", csharp: "cs", css: "css", csv: "csv", diff: "diff", go: "go", ini: "ini", java: "java",
  javascript: "js", js: "js", json: "json", kotlin: "kt", markdown: "md", md: "md", mermaid: "mmd", mmd: "mmd", python: "py",
  py: "py", rust: "rs", rs: "rs", sh: "sh", sql: "sql", swift: "swift", typescript: "ts", ts: "ts", tsv: "tsv", xml: "xml",
  yaml: "yaml", yml: "yml",
};

export function rawExtension(a) {
  if (a.kind === "html") return "html";
  if (a.kind === "svg") return "svg";
  if (a.kind === "mermaid") return "mmd";
  if (a.kind === "chart") return a.lang === "csv" || a.lang === "tsv" ? a.lang : "json";
  return Object.prototype.hasOwnProperty.call(CODE_EXTENSIONS, a.lang) ? CODE_EXTENSIONS[a.lang] : "txt";
}

export function rawType(a, ext = rawExtension(a)) {
  if (a.kind === "html") return "text/html;charset=utf-8";
  if (ext === "svg") return "image/svg+xml;charset=utf-8";
  if (a.kind === "chart") return ext === "json" ? "application/json;charset=utf-8" : "text/csv;charset=utf-8";
  return "text/plain;charset=utf-8";
}

// The display name in lower case, runs of anything but a-z and 0-9 as one
// dash, at most 48 characters, "artifact" when nothing is left.
export function rawFileName(name, ext) {
  const base = String(name ?? "").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 48);
  return `${base || "artifact"}.${ext}`;
}
