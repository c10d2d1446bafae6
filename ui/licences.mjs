// Makes "licences.json", the open-source list the about page reads with no
// connection: the front end's npm packages, the engine program's npm
// packages, and the Debian packages the app links against, each with its
// declared licence, copyright lines and full licence text. Texts are kept
// as plain text; identical texts are stored once.
import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";

// The libraries the app's programs link (CMake's find_package and
// pkg_check_modules), by their Debian runtime package; the JSON library is
// compiled in from its header package.
export const DEBIAN_PACKAGES = [
  "libgtk-3-0", "libwebkit2gtk-4.1-0", "libglib2.0-0", "libbrotli1", "libkeybinder-3.0-0", "libayatana-appindicator3-1",
  "libsqlite3-0", "libssl3", "libfmt9", "libicu72", "libcurl4", "libpoppler-cpp0v5", "zlib1g", "libexpat1", "libsecret-1-0",
  "nlohmann-json3-dev",
];

const GROUPS = [
  [/\bapache/i, "Apache-2.0"], [/\bmit\b|expat/i, "MIT"], [/\bisc\b/i, "ISC"], [/\bbsd|0bsd/i, "BSD"],
  [/\blgpl/i, "LGPL"], [/\bgpl/i, "GPL"], [/\bmpl/i, "MPL"], [/\bofl|font/i, "OFL"], [/public.?domain|unlicense|cc0/i, "Public domain"],
  [/\bzlib/i, "zlib"],
];

// The group of the licence named first: "LGPL-2+ and Expat" is LGPL.
export function licenceGroup(licence) {
  let best = { at: Infinity, group: "Other" };
  for (const [pattern, group] of GROUPS) {
    const m = pattern.exec(licence ?? "");
    if (m && m.index < best.at) best = { at: m.index, group };
  }
  return best.group;
}

function textId(texts, text) {
  const id = createHash("sha256").update(text).digest("hex").slice(0, 16);
  texts[id] = text;
  return id;
}

function copyrightLines(text) {
  return text.split("\n").map((l) => l.trim()).filter((l) => /^(copyright|\(c\)|©)/i.test(l)).slice(0, 3).join("\n");
}

function npmLicenceText(dir) {
  const name = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.|$|-)/i.test(f));
  return name ? readFileSync(join(dir, name), "utf8") : null;
}

function declared(pkg) {
  if (typeof pkg.license === "string") return pkg.license;
  if (pkg.license?.type) return pkg.license.type;
  if (Array.isArray(pkg.licenses)) return pkg.licenses.map((l) => l.type ?? l).join(" OR ");
  return "UNKNOWN";
}

function sourceUrl(pkg) {
  const r = typeof pkg.repository === "string" ? pkg.repository : pkg.repository?.url;
  return r ? r.replace(/^git\+/, "").replace(/\.git$/, "") : pkg.homepage ?? undefined;
}

// The package folder node would load `name` from, starting at `from`.
function resolve(name, from, root) {
  for (let dir = from; ; dir = dirname(dir)) {
    const candidate = join(dir, "node_modules", name);
    if (existsSync(join(candidate, "package.json"))) return candidate;
    if (dir === root || dir === dirname(dir)) return null;
  }
}

// A project's production packages, its own dependencies and theirs.
export function npmPackages(projectDir, kind, texts) {
  const root = JSON.parse(readFileSync(join(projectDir, "package.json"), "utf8"));
  const seen = new Map();
  const queue = Object.keys(root.dependencies ?? {}).map((name) => [name, projectDir]);
  while (queue.length) {
    const [name, from] = queue.shift();
    const dir = resolve(name, from, projectDir);
    if (!dir || seen.has(dir)) continue;
    const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
    const licence = declared(pkg);
    const text = npmLicenceText(dir);
    const entry = { kind, name: pkg.name ?? name, version: pkg.version ?? "", licence, group: licenceGroup(licence), texts: [] };
    if (text) {
      const c = copyrightLines(text);
      if (c) entry.copyright = c;
      entry.texts.push(textId(texts, text));
    } else {
      entry.note = "The package ships no licence file; its declared licence applies.";
    }
    const url = sourceUrl(pkg);
    if (url) entry.url = url;
    seen.set(dir, entry);
    for (const dep of Object.keys(pkg.dependencies ?? {})) queue.push([dep, dir]);
  }
  return [...seen.values()];
}

// The licence of a machine-readable copyright file's "Files: *" paragraph,
// else its first licence line.
function debianFields(text) {
  const paragraphs = text.split(/\n\s*\n/);
  const main = paragraphs.find((p) => /^Files:\s*\*\s*$/m.test(p)) ?? paragraphs.find((p) => /^License:/m.test(p)) ?? "";
  const licence = /^License:\s*(.+)$/m.exec(main)?.[1]?.trim() ?? /^License:\s*(.+)$/m.exec(text)?.[1]?.trim();
  const copyright = /^Copyright:\s*([^\n]*(?:\n[ \t]+[^\n]*)*)/m.exec(main)?.[1]
    ?.split("\n").map((l) => l.trim()).filter(Boolean).slice(0, 3).join("\n");
  return { licence: licence || "See the copyright file", copyright };
}

export function debianPackages(names, texts, { docRoot = "/usr/share/doc", version = dpkgVersion } = {}) {
  const out = [];
  for (const name of names) {
    const path = join(docRoot, name, "copyright");
    if (!existsSync(path)) continue;
    const text = readFileSync(path, "utf8");
    const { licence, copyright } = debianFields(text);
    const entry = { kind: "debian", name, version: version(name), licence, group: licenceGroup(licence), texts: [textId(texts, text)] };
    if (copyright) entry.copyright = copyright;
    entry.note = "Linked from the system's package; the text is its Debian copyright file.";
    out.push(entry);
  }
  return out;
}

function dpkgVersion(name) {
  try {
    return execFileSync("dpkg-query", ["-W", "-f", "${Version}", name], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";
  }
}

export function makeLicences({ uiDir, engineDir, debian = DEBIAN_PACKAGES, debianOptions } = {}) {
  const texts = {};
  const own = JSON.parse(readFileSync(join(uiDir, "package.json"), "utf8"));
  const packages = [
    ...npmPackages(uiDir, "npm", texts),
    ...(engineDir && existsSync(join(engineDir, "node_modules")) ? npmPackages(engineDir, "engine", texts) : []),
    ...debianPackages(debian, texts, debianOptions),
  ];
  packages.sort((a, b) => a.name.localeCompare(b.name) || a.kind.localeCompare(b.kind));
  return {
    schema: 1,
    targets: ["linux-x86_64"],
    ours: { name: "Tolvar", version: own.version },
    // Build tools: they make the app but none of their code ships in it.
    not_linked: Object.keys(own.devDependencies ?? {}).sort(),
    packages,
    texts,
  };
}
