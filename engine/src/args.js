// Command-line reading for the engine. Every flag the app passes is accepted;
// the ones this engine has no use for are collected as notes so main can say
// so once on stderr instead of failing a start.

export class ArgError extends Error {}

// Flags that take a value and what becomes of them. "note" flags are accepted
// and reported as unused.
const VALUE_FLAGS = {
  "--host": "host",
  "--port": "port",
  "--api-key": "apiKey",
  "--api-key-file": "apiKeyFile",
  "-m": "model", "--model": "model",
  // A split model's further parts, in order, after the first given as -m.
  "--model-part": "modelParts",
  "--mmproj": "mmproj",
  "-c": "ctxSize", "--ctx-size": "ctxSize",
  "-ngl": "note", "--n-gpu-layers": "note", "--gpu-layers": "note",
  "--n-cpu-moe": "note", "-ncmoe": "note",
  "-fa": "flashAttn", "--flash-attn": "flashAttn",
  "-ctk": "cacheTypeK", "--cache-type-k": "cacheTypeK",
  "-ctv": "cacheTypeV", "--cache-type-v": "cacheTypeV",
  "-t": "threads", "--threads": "threads",
  "-tb": "note", "--threads-batch": "note",
  "-np": "parallel", "--parallel": "parallel",
  "--reasoning-format": "reasoningFormat",
  "--spec-type": "note",
  "-md": "note", "--model-draft": "note",
  "--slot-save-path": "slotSavePath",
  "--load-timeout": "loadTimeout",
  // How long one request's pictures may take to read (15 s unless given).
  "--picture-timeout-ms": "pictureTimeoutMs",
};

const SWITCHES = {
  "--jinja": "jinja",
  "--embeddings": "embeddings", "--embedding": "embeddings",
  "--reranking": "reranking", "--rerank": "reranking",
  "--slots": "note",
  "--version": "version",
  // The app has seen this very projector file pass its trial.
  "--mmproj-tried": "mmprojTried",
};

function unsigned(flag, text, { min = 0, max = 2 ** 32 - 1 } = {}) {
  if (!/^\+?\d+$/.test(text)) throw new ArgError(`${flag} needs a whole number, got "${text}"`);
  const n = Number(text);
  if (!Number.isSafeInteger(n) || n < min || n > max) throw new ArgError(`${flag} is out of range: ${text}`);
  return n;
}

export function parseArgs(argv) {
  const o = {
    host: "127.0.0.1", port: 8080, apiKey: null, apiKeyFile: null, model: null, mmproj: null,
    ctxSize: 4096, flashAttn: "auto", cacheTypeK: "f16", cacheTypeV: "f16", threads: null,
    parallel: 1, reasoningFormat: "deepseek", slotSavePath: null, loadTimeout: 180, pictureTimeoutMs: null,
    jinja: false, embeddings: false, reranking: false, version: false, mmprojTried: false,
    modelParts: [], notes: [],
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag in SWITCHES) {
      const key = SWITCHES[flag];
      if (key === "note") o.notes.push(flag);
      else o[key] = true;
      continue;
    }
    if (!(flag in VALUE_FLAGS)) throw new ArgError(`unknown argument: ${flag}`);
    if (i + 1 >= argv.length) throw new ArgError(`${flag} needs a value`);
    const value = argv[++i];
    const key = VALUE_FLAGS[flag];
    switch (key) {
      case "note": o.notes.push(`${flag} ${value}`); break;
      case "modelParts": o.modelParts.push(value); break;
      case "port": o.port = unsigned(flag, value, { max: 65535 }); break;
      case "ctxSize": o.ctxSize = unsigned(flag, value); break;
      case "threads": o.threads = unsigned(flag, value, { min: 1 }); break;
      case "parallel": o.parallel = unsigned(flag, value, { min: 1, max: 256 }); break;
      case "loadTimeout": o.loadTimeout = unsigned(flag, value, { min: 1, max: 86_400 }); break;
      case "pictureTimeoutMs": o.pictureTimeoutMs = unsigned(flag, value, { min: 1, max: 600_000 }); break;
      case "flashAttn":
        if (!["on", "off", "auto"].includes(value)) throw new ArgError(`${flag} takes on, off or auto, got "${value}"`);
        o.flashAttn = value;
        break;
      case "cacheTypeK": case "cacheTypeV":
        if (!["f16", "q8_0", "q4_0"].includes(value)) throw new ArgError(`${flag} takes f16, q8_0 or q4_0, got "${value}"`);
        o[key] = value;
        break;
      case "reasoningFormat":
        if (!["deepseek", "none", "auto"].includes(value)) throw new ArgError(`${flag} takes deepseek, none or auto, got "${value}"`);
        o.reasoningFormat = value === "none" ? "none" : "deepseek";
        break;
      default: o[key] = value;
    }
  }
  if (o.version) return o;
  if (!o.model) throw new ArgError("no model given (-m FILE)");
  if (o.apiKey !== null && o.apiKeyFile !== null) throw new ArgError("give --api-key or --api-key-file, not both");
  if (o.embeddings && o.reranking) throw new ArgError("--embeddings and --reranking exclude each other");
  if (o.ctxSize !== 0 && o.ctxSize < o.parallel) throw new ArgError(`-c ${o.ctxSize} is smaller than the ${o.parallel} parallel slots`);
  // Quantised caches are left at f16 here: the prebuilt's quantised KV path is
  // marked unstable by node-llama-cpp, and a wrong cache must not look like a fit.
  if (o.cacheTypeK !== "f16" || o.cacheTypeV !== "f16") o.notes.push(`-ctk ${o.cacheTypeK} -ctv ${o.cacheTypeV} (the cache stays f16)`);
  return o;
}

// A host ending in ".sock" names a UNIX socket path, as the app passes it.
export function isSocketHost(host) {
  return Buffer.byteLength(host) >= 5 && host.endsWith(".sock");
}
