// The licence list as the about page reads it: the file's shape, the search
// and the groups.
import { normalise } from "./search-index.js";

// The list, or null for a file that is not schema 1 with packages and texts.
export function readLicences(file) {
  if (!file || typeof file !== "object" || file.schema !== 1) return null;
  if (!Array.isArray(file.packages) || !file.texts || typeof file.texts !== "object" || Array.isArray(file.texts)) return null;
  return file;
}

// Every word of the query must occur in the entry's name, version, licence,
// group and copyright.
export function matchingPackages(packages, query) {
  const words = normalise(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return packages;
  return packages.filter((p) => {
    const hay = normalise([p.name, p.version, p.licence, p.group, p.copyright].filter(Boolean).join(" "));
    return words.every((w) => hay.includes(w));
  });
}

// Largest group first, then by name; entries by name.
export function licenceGroups(packages) {
  const by = new Map();
  for (const p of packages) {
    const g = p.group || "Other";
    if (!by.has(g)) by.set(g, []);
    by.get(g).push(p);
  }
  return [...by.entries()]
    .map(([name, entries]) => ({ name, entries: entries.slice().sort((a, b) => a.name.localeCompare(b.name)) }))
    .sort((a, b) => b.entries.length - a.entries.length || a.name.localeCompare(b.name));
}
