// Rules behind the composer's chips and notices and the "More options"
// context box: pure functions, so the tables test them without a page.
import { compactCount } from "../strings/formats.js";

const CODE_EXTENSIONS = new Set(["rs", "py", "js", "ts", "tsx", "jsx", "c", "h", "cpp", "java", "go", "rb", "sh", "sql", "css",
  "html", "htm", "json", "yaml", "yml", "toml", "xml"]);

// "image", "pdf", "code" or "text": the icon a file to send shows.
export function attachmentIcon(a) {
  const mime = String(a?.mime ?? "");
  if (a?.kind === "image" || a?.kind === "picture" || mime.startsWith("image/")) return "image";
  if (mime === "application/pdf") return "pdf";
  const name = String(a?.name ?? "");
  const dot = name.lastIndexOf(".");
  return dot > 0 && CODE_EXTENSIONS.has(name.slice(dot + 1).toLowerCase()) ? "code" : "text";
}

// Token counts for people, in the page's language.
export const tokensText = (n, lang) => compactCount(n, lang);

// The notice over the field: null below 80 % of what the conversation may
// take, "warn" from 80 %, "full" from 95 %. That is the window less the
// answer's room (`budget`) where the core gives it, as a question past it
// is refused however much of the window is left; else the window. It is
// about the chat's length, so it measures what the chat holds before the
// question being written (`history`) where the core gives it: a long
// question alone is no reason for a new chat, which could not take it either.
export function contextLevel(usage) {
  const used = Number(typeof usage?.history === "number" ? usage.history : usage?.used);
  const budget = Number(usage?.budget);
  const limit = budget > 0 ? budget : Number(usage?.limit);
  if (!(limit > 0) || !Number.isFinite(used)) return null;
  const share = used / limit;
  return share >= 0.95 ? "full" : share >= 0.8 ? "warn" : null;
}

// The context box of "More options": an unknown window counts as 8192; the
// bar never shrinks below 2 % so it stays visible.
export function contextBox(usage) {
  const used = Math.max(0, Math.round(Number(usage?.used) || 0));
  const given = Number(usage?.limit);
  const limit = given > 0 ? Math.round(given) : 8192;
  const pct = Math.min(100, Math.max(0, Math.round((used / limit) * 100)));
  return { used, limit, pct, width: Math.max(2, pct) };
}

// The path a file dialog answered: a list gives its first non-blank entry;
// a file address becomes a path, percent-decoded when it decodes.
export function pickedPath(answer) {
  const one = Array.isArray(answer) ? answer.find((p) => typeof p === "string" && p.trim()) : answer;
  if (typeof one !== "string" || !one.trim()) return null;
  const m = /^file:\/\/(?:localhost)?(\/.*)$/i.exec(one);
  if (!m) return one;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

// The tools folder's line: tools are offered only to a model with a passing
// tool mark, so for any other the folder is shared but nothing reads it.
export function toolsFolderLine(model, t) {
  return model?.goodWithTools === true ? t.folderLine : t.folderNoTools;
}

// The last component of a folder, for "Tools may read text files in …".
export function folderName(path) {
  const parts = String(path ?? "").split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path ?? "");
}

// The model of this device that would take the pictures: the default one
// first, else the first that fits, else the first; none too big to run.
export function seeingModel(models, defaultId) {
  const seeing = (models ?? []).filter((m) => m?.vision === true && m.source !== "system" && m.fit !== "tooBig");
  return seeing.find((m) => m.id === defaultId) ?? seeing.find((m) => m.fit === "fits") ?? seeing[0] ?? null;
}

const two = (n) => String(n).padStart(2, "0");
// A camera photo's name: "photo-YYYYMMDD-HHMMSS.jpg" in local time.
export function photoName(d = new Date()) {
  return `photo-${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}.jpg`;
}

// What a camera that would not start leaves the sheet saying: "refused" for
// the errors of a refused permission, else "none".
const CAMERA_REFUSALS = new Set(["NotAllowedError", "PermissionDeniedError", "SecurityError"]);
export function startFailure(error) {
  return CAMERA_REFUSALS.has(error?.name) ? "refused" : "none";
}

// The cause of a refused attachment as the app words it, as the key of its
// sentence; null for a refusal that names none of these. Something other
// than a file at the name comes as its own kind, said by notAFileText.
const ATTACH_CAUSES = [
  [/^cannot read the file: no file(: a part of its path is a file, not a folder)?$/, "noFileThere"],
  [/^cannot read the file: /, "fileUnreadable"],
  [/^the file is a link; /, "linkFile"],
  [/^files of type \.\S* are not supported yet$/, "typeUnsupported"],
  [/^the file is a picture in the .+ format, which this computer cannot read; save it as PNG or JPEG$/, "kindUnreadable"],
];

export function attachRefusal(error) {
  if (!error || typeof error !== "object" || error.kind !== "invalid_chat_operation") return null;
  const said = typeof error.reason === "string" ? error.reason : "";
  return ATTACH_CAUSES.find(([words]) => words.test(said))?.[1] ?? null;
}

// The kind a refused picture was named as ("HEIC"): the app names it the
// same in every language. Null for any other refusal.
export function refusedPictureKind(error) {
  if (attachRefusal(error) !== "kindUnreadable") return null;
  return /^the file is a picture in the (.+) format, /.exec(error.reason)[1];
}

// The sentence for the most pictures one question sends and how many of the attached are left out.
export function tooManyPicturesWords(most, left, t) {
  if (most === 1) return left === 1 ? t.tooManyPicturesOneLeftOne : t.tooManyPicturesOne;
  return left === 1 ? t.tooManyPicturesLeftOne : t.tooManyPictures;
}
