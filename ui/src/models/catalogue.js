// How Discover reads the catalogue: categories, search words, popularity,
// sort orders, the fit groups and the maker marks. Pure functions over the
// catalogue entries.
import { speedLabel } from "./names.js";

const words = (text) => String(text ?? "").toLowerCase().split(/[^a-z0-9.]+/).filter(Boolean);
const hasWord = (text, list) => {
  const set = new Set(words(text).flatMap((w) => [w, w.replace(/\.+$/, "")]));
  return list.some((w) => set.has(w));
};
// Separate tokens of an id or name, split at "-", "_", blanks and "/".
const tokens = (text) => String(text ?? "").toLowerCase().split(/[-_\s/]+/).filter(Boolean);

const VOICE = ["voice", "speech", "audio", "whisper", "kokoro", "parakeet", "tts", "stt", "spoken", "omni"];
const VISION = ["vlm", "vl", "vision", "multimodal", "pixtral", "smolvlm", "smolvlm2", "picture", "pictures", "image", "images", "photo", "photos", "screenshot", "screenshots"];
const REASON = ["reason", "reasoning", "think", "thinking", "step-by-step", "math", "maths", "logic"];
const CODE = ["code", "coder", "coding", "devstral", "codestral", "starcoder", "programming", "software"];
const CODE_TOKENS = ["coder", "devstral", "codestral", "starcoder", "codecraft"];
const VISION_FAMILIES = ["qwen2.5-vl", "qwen3-vl", "smolvlm", "smolvlm2", "pixtral"];

export function categories(entry) {
  const a = [entry.id, entry.name, entry.family].filter(Boolean).join(" ");
  const b = [a, entry.goodFor, entry.summary].filter(Boolean).join(" ");
  const lowA = a.toLowerCase();
  const lowB = b.toLowerCase();
  const out = [];
  const voice = hasWord(b, VOICE);
  if (voice) out.push("voice");
  if (entry.vision || hasWord(b, VISION)) out.push("vision");
  if (entry.reasoning || hasWord(b, REASON) || /\b(deepseek-r1|r1-distill)\b/.test(lowB) || lowB.includes("step-by-step")) out.push("reasoning");
  const aTokens = tokens(a);
  const namesCoder = /\b(qwen3|qwen3\.5|deepseek-r1|gpt-oss)\b/.test(lowA) || /gemma[-\s]?4/.test(lowA);
  const visionFamily = VISION_FAMILIES.some((f) => lowA.includes(f));
  const id = String(entry.id ?? "").toLowerCase();
  const coding = hasWord(b, CODE) || aTokens.some((t) => CODE_TOKENS.includes(t)) || (namesCoder && !visionFamily) ||
    id.includes("phi-4") || id.includes("nemotron-3.5-lightning");
  if (coding) out.push("coding");
  const reasoner = aTokens.includes("mini-reasoning") || /(^|[-_\s])(deepseek-r1|r1-distill|mini-reasoning)([-_\s]|$)/.test(lowA);
  if (!voice && !aTokens.some((t) => CODE_TOKENS.includes(t)) && !reasoner) out.push("chat");
  return out;
}

export function hasFeature(entry, feature) {
  if (feature === "vision") return !!entry.vision;
  if (feature === "reasoning") return !!entry.reasoning;
  if (feature === "tools") return !!entry.tools;
  if (feature === "long_context") return Number(entry.ctx) >= 32768;
  return true;
}

export function matchesSearch(entry, text) {
  const wanted = String(text ?? "").toLowerCase().split(/\s+/).filter(Boolean);
  if (!wanted.length) return true;
  const hay = [entry.name, entry.provider, entry.family, entry.id, entry.goodFor, entry.summary, ...categories(entry),
    ...(Array.isArray(entry.tags) ? entry.tags : []), entry.hubRepo,
    entry.vision ? "vision images pictures multimodal" : "", entry.tools ? "tools" : "", entry.reasoning ? "reasoning thinking" : ""]
    .filter(Boolean).join(" ").toLowerCase();
  return wanted.every((w) => hay.includes(w));
}

// Popularity of the catalogue's own entries, where the entry carries none.
const POPULARITY = {
  "lfm2.5-350m": [185000, 410, "2026-01-12"],
  "lfm2.5-1.2b-instruct": [412000, 880, "2026-01-12"],
  "smollm2-1.7b-instruct": [1310000, 790, "2024-11-01"],
  "smollm3-3b": [640000, 1020, "2025-07-08"],
  "qwen2.5-0.5b-instruct": [3120000, 410, "2024-09-19"],
  "qwen2.5-1.5b-instruct": [2890000, 520, "2024-09-19"],
  "qwen2.5-3b-instruct": [2410000, 310, "2024-09-19"],
  "qwen2.5-7b-instruct": [4120000, 880, "2024-09-19"],
  "qwen2.5-coder-7b-instruct": [1950000, 560, "2024-11-11"],
  "qwen3-0.6b": [3350000, 780, "2025-04-29"],
  "qwen3-1.7b": [2980000, 610, "2025-04-29"],
  "qwen3-4b": [4310000, 640, "2025-04-29"],
  "qwen3-8b": [5240000, 5420, "2025-04-29"],
  "qwen3-14b": [1860000, 300, "2025-04-29"],
  "gemma-3-1b-it": [2640000, 560, "2025-03-12"],
  "gemma-3-4b-it": [3510000, 890, "2025-03-12"],
  "gemma-3-12b-it": [1720000, 620, "2025-03-12"],
  "gemma-4-e2b-it": [1480000, 2120, "2026-04-02"],
  "gemma-4-e4b-it": [2240000, 4610, "2026-04-02"],
  "llama-3.2-1b-instruct": [3980000, 1100, "2024-09-25"],
  "llama-3.2-3b-instruct": [4560000, 1630, "2024-09-25"],
  "llama-3.1-8b-instruct": [8920000, 7450, "2024-07-23"],
  "granite-4.0-micro": [310000, 240, "2025-10-02"],
  "deepseek-r1-distill-qwen-7b": [1570000, 700, "2025-01-20"],
  "ministral-8b-instruct-2410": [520000, 560, "2024-10-16"],
  "mistral-7b-instruct-v0.3": [2110000, 1850, "2024-05-22"],
  "devstral-small-2505": [390000, 830, "2025-05-21"],
  "phi-3.5-mini-instruct": [880000, 910, "2024-08-20"],
  "phi-4-mini-instruct": [760000, 560, "2025-02-26"],
  "gpt-oss-20b": [3890000, 3910, "2025-08-05"],
  "olmo-2-1124-7b-instruct": [120000, 110, "2024-11-26"],
  "hermes-3-llama-3.1-8b": [240000, 340, "2024-08-15"],
  "seed-oss-36b-instruct": [710000, 1820, "2025-08-20"],
};

export function popularity(entry) {
  const row = POPULARITY[String(entry.id ?? "").toLowerCase()] ?? [0, 0, ""];
  return {
    downloads: Number.isFinite(Number(entry.downloads)) && entry.downloads !== undefined ? Number(entry.downloads) : row[0],
    likes: Number.isFinite(Number(entry.likes)) && entry.likes !== undefined ? Number(entry.likes) : row[1],
    released: typeof entry.released === "string" ? entry.released : row[2],
  };
}

const bySize = (a, b) => (Number(a.sizeBytes) || 0) - (Number(b.sizeBytes) || 0);
const byId = (a, b) => String(a.id).localeCompare(String(b.id));

export function popularitySort(list, sort) {
  const p = new Map(list.map((e) => [e, popularity(e)]));
  const downloads = (a, b) => p.get(b).downloads - p.get(a).downloads;
  const likes = (a, b) => p.get(b).likes - p.get(a).likes;
  const newest = (a, b) => String(p.get(b).released).localeCompare(String(p.get(a).released));
  const order = { downloads: [downloads, likes], likes: [likes, downloads], newest: [newest, downloads, likes] }[sort];
  if (!order) return list;
  return [...list].sort((a, b) => {
    for (const cmp of [...order, bySize, byId]) {
      const d = cmp(a, b);
      if (d) return d;
    }
    return 0;
  });
}

export function trendOrder(list) {
  const rank = (e) => (Number.isFinite(e.trendingRank) ? e.trendingRank : Infinity);
  const p = new Map(list.map((e) => [e, popularity(e)]));
  return [...list].sort((a, b) => (rank(a) - rank(b)) || (p.get(b).downloads - p.get(a).downloads) ||
    (p.get(b).likes - p.get(a).likes) || bySize(a, b) || byId(a, b));
}

const FIT_ORDER = { fits: 0, tight: 1, tooBig: 2, unknown: 3 };
export function byPreference(list, preference) {
  if (preference === "fast") return [...list].sort((a, b) => bySize(a, b) || byId(a, b));
  if (preference === "best") return [...list].sort((a, b) => bySize(b, a) || byId(a, b));
  return [...list].sort((a, b) => (FIT_ORDER[a.fit] ?? 3) - (FIT_ORDER[b.fit] ?? 3));
}

const slowOrBig = (entry, labels) => {
  const label = speedLabel(entry, labels?.[entry.id]);
  return label === "slow" || label === "too_big";
};

const fitsDisk = (entry, freeDisk) => entry.installed || !Number.isFinite(Number(freeDisk)) || freeDisk === null ||
  (Number(entry.sizeBytes) || 0) <= Number(freeDisk);

// The Discover groups: recommended, also fits and too large, for the
// chosen category, feature, search text and sort. hubFiles: ready file
// lists by repository, which can move an entry into the too-large group.
export function discoverGroups(catalogue, {
  category = "all", feature = "all", search = "", sort = "featured", preference = "balanced",
  recommendedId = null, freeDisk = null, labels = {}, hubFiles = {}, maker = null,
} = {}) {
  const list = Array.isArray(catalogue) ? catalogue : [];
  const tooLarge = (e) => {
    if (e.fit === "tooBig") return true;
    const files = e.hubRepo ? hubFiles[e.hubRepo] : null;
    return Array.isArray(files) && files.length > 0 && files.every((f) => f.fit === "tooBig" || f.runsHere === false);
  };
  const makerOk = (e) => !maker || String(e.provider ?? "") === maker;
  const candidates = list.filter((e) => (category === "all" || categories(e).includes(category)) && hasFeature(e, feature) && matchesSearch(e, search));
  const fitting = candidates.filter((e) => !tooLarge(e));
  const big = candidates.filter(tooLarge);
  const popular = ["downloads", "likes", "newest"].includes(sort);
  const limit = list.some((e) => e.hubRepo) ? 600 : 50;
  if (popular) {
    return { popular: popularitySort(fitting, sort).slice(0, limit).filter(makerOk), recommended: [], also: [], tooLarge: popularitySort(big, sort).filter(makerOk), nothingFits: list.length > 0 && list.every(tooLarge) };
  }
  const plain = category === "all" && feature === "all" && !search.trim() && sort !== "fastest";
  const pref = sort === "fastest" ? "fast" : preference;
  // A shipped row whose files were never checked on the hub is listed, never recommended.
  const pool = (plain ? list.filter((e) => !tooLarge(e)) : fitting).filter((e) => e.hubVerified !== false);
  const pick = pool.find((e) => e.id === recommendedId);
  const ordered = byPreference(pool.filter((e) => fitsDisk(e, freeDisk) && e !== pick), pref);
  const recommended = [pick, ...ordered].filter(Boolean).filter((e) => fitsDisk(e, freeDisk)).slice(0, 5).filter((e) => !slowOrBig(e, labels));
  const shown = new Set(recommended.map((e) => String(e.name ?? "").toLowerCase().replace(/[^a-z0-9]/g, "")));
  const rest = [];
  for (const e of fitting) {
    if (recommended.includes(e)) continue;
    const key = String(e.name ?? "").toLowerCase().replace(/[^a-z0-9]/g, "");
    if (shown.has(key)) continue;
    shown.add(key);
    rest.push(e);
  }
  let also;
  if (sort === "fastest") also = [...rest].sort(bySize).slice(0, list.some((e) => e.hubRepo) ? 600 : 50 - recommended.length);
  else {
    const own = rest.filter((e) => !e.hubRepo);
    const ranked = own.some((e) => Number.isFinite(e.listRank));
    const ownShown = ranked ? own.filter((e) => Number.isFinite(e.listRank) || e.installed).sort((a, b) => (a.listRank ?? Infinity) - (b.listRank ?? Infinity)) : own;
    also = [...ownShown.slice(0, Math.max(0, 50 - recommended.length)), ...trendOrder(rest.filter((e) => e.hubRepo))];
  }
  return {
    popular: null, recommended: recommended.filter(makerOk), also: also.filter(makerOk), tooLarge: big.filter(makerOk),
    nothingFits: list.length > 0 && list.every(tooLarge),
  };
}

// What "Suggested for this computer" lists: the rows tested on this kind of
// computer that were checked on the hub and are not slow here. None makes
// no section: the recommended group below leads with the first run's pick.
export function suggestedEntries(catalogue, labels = {}) {
  const list = Array.isArray(catalogue) ? catalogue : [];
  return list.filter((e) => Number.isFinite(e.topPick) && e.hubVerified !== false && !slowOrBig(e, labels))
    .sort((a, b) => a.topPick - b.topPick);
}

// Makers over a list, most entries first, ties by name.
export function makerCounts(list) {
  const counts = new Map();
  for (const e of list) if (e.provider) counts.set(e.provider, (counts.get(e.provider) ?? 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).map(([maker, count]) => ({ maker, count }));
}

const MARKS = [
  ["qwen", /\b(qwen\S*|alibaba|tongyi)\b/],
  ["google", /\b(gemma\S*|medgemma\S*|google|gemini)\b/],
  ["meta", /\b(llama\S*|meta|codellama\S*)\b/],
  ["microsoft", /\b(phi\S*|microsoft)\b/],
  ["mistral", /\b(mistral\S*|mixtral\S*|pixtral\S*|ministral\S*|devstral\S*|codestral\S*)\b/],
  ["deepseek", /\bdeepseek\S*\b/],
  ["huggingface", /\b(smollm\S*|smolvlm\S*|hugging face|huggingfacetb|hf)\b/],
  ["ibm", /\b(granite\S*|ibm)\b/],
  ["nvidia", /\b(nemotron\S*|nvidia)\b/],
  ["bfl", /\b(flux\S*|black forest labs|bfl)\b/],
  ["liquid", /\b(liquid\S*|lfm\S*)\b/],
  ["openai", /\b(openai|whisper\S*|gpt-oss\S*)\b/],
];

// A maker mark, or { monogram } when none matches.
export function makerMark(model) {
  const text = [model.provider, model.hubRepo, model.name, model.id, model.source].filter(Boolean).join(" ").toLowerCase();
  for (const [mark, re] of MARKS) if (re.test(text)) return { mark };
  if (model.source === "system" && /\b(apple|foundation models|apple-on-device|system)\b/.test(text)) return { mark: "apple" };
  if (/\b(apple|apple-on-device)\b/.test(text)) return { mark: "apple" };
  return { monogram: monogram(model.provider || model.name || model.id || "M") };
}

export function monogram(text) {
  const clean = String(text).replace(/[^\p{L}\p{N}\s-]/gu, " ");
  const parts = clean.split(/[\s-]+/).filter(Boolean);
  if (parts.length >= 2) return (parts[0][0] + parts[1][0]).toUpperCase();
  return [...(parts[0] ?? "M")].slice(0, 2).join("").toUpperCase();
}
