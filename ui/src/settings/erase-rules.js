// The erase dialog's rules: the typed word, the folder a backup may go to,
// and the line that offers to remove the downloaded models too.
import { fill } from "../strings/language.js";
import { ltrIsolate } from "../strings/formats.js";
import { modelBytes } from "../models/names.js";

// Erasing asks for the word itself, not a look-alike.
export function eraseAllowed(typed) {
  return String(typed ?? "").trim() === "ERASE";
}

function comparable(path) {
  let p = String(path ?? "").replace(/\\/g, "/").replace(/\/+$/, "");
  // A drive letter's paths ignore case.
  if (/^[A-Za-z]:/.test(p)) p = p.toLowerCase();
  return p;
}

// A backup into the data folder (or below it) would be erased with it.
export function insideDataFolder(destination, dataFolder) {
  const dest = comparable(destination);
  const data = comparable(dataFolder);
  if (data === "") return false;
  return dest === data || dest.startsWith(`${data}/`);
}

// Sizes in powers of 1,024: B, KB, MB or GB, one decimal below ten.
export function eraseSizeText(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  const units = [["GB", 1024 ** 3], ["MB", 1024 ** 2], ["KB", 1024]];
  for (const [unit, scale] of units) {
    if (n >= scale) {
      const v = n / scale;
      return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${unit}`;
    }
  }
  return `${Math.round(n)} B`;
}

// The check box's label, or null without installed models.
export function removeModelsLabel(models, t) {
  const list = Array.isArray(models) ? models : [];
  if (list.length === 0) return null;
  const size = ltrIsolate(eraseSizeText(list.reduce((sum, m) => sum + modelBytes(m), 0)));
  return list.length === 1 ? fill(t.alsoModelOne, { size }) : fill(t.alsoModelsMany, { count: list.length, size });
}
