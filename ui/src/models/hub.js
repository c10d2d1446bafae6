// Reading the hub search field, estimating a repository's size from its
// name, ranking the hits and ordering a repository's files. Pure functions;
// the host names are settings of the build, passed in.
const GIB = 1024 * 1024 * 1024;

export const HUB_HOSTS = ["huggingface.co", "hf.co"];
export const MAX_QUERY = 100;

const PART = /^[A-Za-z0-9._-]+$/;

export function repositoryOk(text) {
  if (text.includes("..")) return false;
  const parts = text.split("/");
  return parts.length === 2 && parts.every((p) => p !== "" && !p.startsWith(".") && PART.test(p));
}

const ADDRESS = /^(?:https?:\/\/)?(?:www\.)?([A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})(\/\S*)?$/;

// { kind: "empty" | "search" | "repository" | "bad", text }.
export function readHubInput(raw, hosts = HUB_HOSTS) {
  const text = String(raw ?? "").trim();
  if (text === "") return { kind: "empty", text };
  const address = ADDRESS.exec(text);
  if (address) {
    if (!hosts.includes(address[1].toLowerCase())) return { kind: "bad", text };
    const parts = String(address[2] ?? "").split(/[?#]/)[0].split("/").filter(Boolean);
    if (parts.length < 2) return { kind: "bad", text };
    const repo = `${parts[0]}/${parts[1]}`;
    return repositoryOk(repo) ? { kind: "repository", text: repo } : { kind: "bad", text };
  }
  if (!text.includes("/")) return { kind: "search", text };
  return repositoryOk(text) ? { kind: "repository", text } : { kind: "bad", text };
}

// Bytes a model of that name likely needs, or null.
export function sizeEstimate(repo) {
  const name = String(repo ?? "").split("/").pop().toLowerCase();
  const experts = /(\d+)x(\d+(?:\.\d+)?)b(?![a-z])/i.exec(name);
  if (experts) return (Number(experts[1]) * Number(experts[2]) * 0.65 + 0.35) * GIB;
  const pieces = name.split(/[-_./\s]+/);
  const of = (re) => pieces.map((p) => re.exec(p)).filter(Boolean).map((m) => Number(m[1]));
  const billions = of(/^e?(\d+(?:\.\d+)?)b$/);
  if (billions.length) return (Math.max(...billions) * 0.65 + 0.35) * GIB;
  const millions = of(/^(\d+(?:\.\d+)?)m$/);
  if (millions.length) return (Math.max(...millions) / 1000 * 0.65 + 0.35) * GIB;
  return null;
}

export function estimateFit(bytes, usableRam) {
  if (bytes === null || !(Number(usableRam) > 0)) return "unknown";
  const share = bytes / Number(usableRam);
  return share <= 0.85 ? "fits" : share <= 1 ? "tight" : "tooBig";
}

const TRUSTED = ["ggml-org", "google", "qwen", "meta-llama", "microsoft", "ibm-granite", "liquidai", "mistralai", "deepseek-ai", "huggingfacetb", "allenai", "nvidia"];
const REPUBLISHERS = ["ggml-org", "unsloth", "lmstudio-community", "bartowski"];
const PUSHED_DOWN = ["uncensored", "abliterated", "heretic", "aggressive", "jailbreak", "nsfw", "obliterated", "lorablated"];

export function isPictureModel(repo) {
  const name = String(repo ?? "").toLowerCase();
  return name.split(/[-_./\s]+/).includes("image") || /stable-diffusion|sdxl|diffusion|txt2img|img2img|flux/.test(name);
}

export function hitRank(repo, usableRam) {
  const text = String(repo ?? "").toLowerCase();
  const [owner = "", name = ""] = text.split("/");
  if (PUSHED_DOWN.some((w) => name.includes(w)) || isPictureModel(text)) return 4;
  const estimate = sizeEstimate(text);
  if (estimate === null) return 3;
  const fits = !(Number(usableRam) > 0) || estimateFit(estimate, usableRam) !== "tooBig";
  const ggufLike = name.split(/[-_.]+/).includes("gguf") || REPUBLISHERS.includes(owner);
  if (fits && ggufLike && (TRUSTED.includes(owner) || REPUBLISHERS.includes(owner))) return 0;
  if (fits && ggufLike) return 1;
  return 2;
}

// Stable: equal ranks keep the hub's order.
export function rankHits(hits, usableRam) {
  return hits.map((hit, i) => ({ hit, i, rank: hitRank(hit.repo, usableRam) }))
    .sort((a, b) => a.rank - b.rank || a.i - b.i).map((x) => x.hit);
}

const AUXILIARY = /mmproj|^tokenizer|^vocoder|^adapter|^lora|[-_]tokenizer|[-_]vocoder|-adapter|-lora|imatrix/i;
const QUANT_RANK = [[/q4_k_m/i, 0], [/q4_k_xl|q4_0/i, 1], [/q4_k_s|iq4_xs/i, 2], [/q5_k_m|q5_0/i, 3], [/q6_k/i, 4], [/q8_0/i, 5]];

const quantRank = (file) => {
  const text = `${file.quant ?? ""} ${file.filename ?? ""}`;
  for (const [re, rank] of QUANT_RANK) if (re.test(text)) return rank;
  return 6;
};

// The files of a repository as the details sheet lists them.
export function orderedHubFiles(files) {
  const list = Array.isArray(files) ? files : [];
  const main = list.filter((f) => !AUXILIARY.test(String(f.filename ?? "")));
  const shown = main.length ? main : list;
  const runs = (f) => (f.fit !== "tooBig" && f.runsHere !== false ? 0 : 1);
  return [...shown].sort((a, b) => runs(a) - runs(b) || quantRank(a) - quantRank(b));
}

const MIB = 1024 * 1024;
// What a download of the entry weighs: its first file, unless that looks
// like a side file of a larger entry.
export function entryDownloadSize(entry, files) {
  const first = orderedHubFiles(files)[0];
  const size = Number(first?.sizeBytes);
  if (size > 0 && !(Number(entry.sizeBytes) >= 200 * MIB && size < 100 * MIB)) return size;
  return Number(entry.sizeBytes) || 0;
}
