// Loads the model and the one context the engine's mode needs (chat slots,
// embeddings or ranking) on node-llama-cpp's prebuilt CPU binary. Load
// failures end the process with the line the app's fit ladder looks for.

import { readFileSync } from "node:fs";
import path from "node:path";
import { getLlama, LlamaLogLevel } from "node-llama-cpp";
import { ChatCompletions } from "./chat.js";
import { readBuildInfo } from "./build-info.js";
import { followFreeCores, modelThreads, sample } from "./free-cores.js";
import { SlotPool } from "./slots.js";
import { ChatTemplate, NO_PICTURES } from "./template.js";
import { shownName } from "./load-guard.js";
import { longestTokenBytes, Tokenizer } from "./tokenizer.js";
import { tryProjector, Vision } from "./vision.js";

// Physical memory plus swap, from /proc/meminfo (0 when unreadable).
function memoryAndSwap() {
  try {
    const info = readFileSync("/proc/meminfo", "utf8");
    const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(info)?.[1] ?? 0);
    return (kib("MemTotal") + kib("SwapTotal")) * 1024;
  } catch {
    return 0;
  }
}

// Bytes of an f16 key/value cache for this many tokens, from the model's own metadata.
function kvCacheBytes(model, tokens) {
  const arch = model.fileInfo.architectureMetadata ?? {};
  const layers = arch.block_count ?? 0;
  const heads = arch.attention?.head_count ?? 1;
  const kvHeads = arch.attention?.head_count_kv ?? heads;
  const width = arch.embedding_length ?? 0;
  const k = (arch.attention?.key_length ?? width / heads) * kvHeads;
  const v = (arch.attention?.value_length ?? width / heads) * kvHeads;
  return layers * tokens * (k + v) * 2;
}

// Test builds carry a scripted mode in script.js; an install without test
// hooks leaves the file out, and then there is none.
async function testScript() {
  let hook;
  try {
    hook = await import("./script.js");
  } catch (e) {
    if (e?.code === "ERR_MODULE_NOT_FOUND") return null;
    throw e;
  }
  return hook.scriptFromEnvironment();
}

function die(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

export async function loadEngine(o) {
  // What others do with the CPUs while the model loads sets the first budget.
  let started = null;
  if (o.threads == null) {
    try { started = sample(); } catch { /* no /proc: the budget is left alone */ }
  }
  const llama = await getLlama({
    build: "never",
    gpu: false,
    usePrebuiltBinaries: true,
    skipDownload: true,
    progressLogs: false,
    maxThreads: 0,
    logLevel: LlamaLogLevel.warn,
    logger: (level, message) => process.stderr.write(message.endsWith("\n") ? message : `${message}\n`),
  }).catch((e) => die(`failed to start the inference library: ${e.message}`));

  const mmproj = o.mmproj && !o.embeddings && !o.reranking ? path.resolve(o.mmproj) : null;

  // The tokeniser's thread loads its vocabulary while the model loads.
  const tokenizer = new Tokenizer(path.resolve(o.model));
  let model;
  try {
    model = await llama.loadModel({ modelPath: path.resolve(o.model), gpuLayers: 0 });
  } catch (e) {
    die(`failed to load model: ${e.message}`);
  }

  // A thread count given on the command line is kept as given; otherwise
  // the most a token of this model is worth, and each decode gets no more of
  // them than the cores other programs leave free.
  const arch = model.fileInfo.metadata?.general?.architecture;
  const worth = modelThreads(model.size, Number(model.fileInfo.metadata?.[arch]?.block_count), llama.cpuMathCores);
  const threads = o.threads ?? worth;
  // A projector is tried in a process of its own while the context is made:
  // one the library reads without checking can end that process, never this
  // one. It reads with the threads the engine reads pictures with: every
  // core on a busy machine makes a tiny projector's barriers wait on the
  // others' work, tens of seconds for what one thread does in a moment.
  // The app says when it has seen this very file pass already.
  const trial = mmproj && !o.mmprojProblem && !o.mmprojTried && !Vision.fileProblem(mmproj)
    ? tryProjector(path.resolve(o.model), mmproj, threads,
      { contextTokens: o.ctxSize > 0 ? Math.floor(o.ctxSize / o.parallel) : 0 })
    : Promise.resolve(null);
  const ctxTotal = o.ctxSize === 0 ? model.trainContextSize * o.parallel : o.ctxSize;
  const perSlot = Math.floor(ctxTotal / o.parallel);
  const { build, commit } = readBuildInfo();
  const engine = {
    model,
    modelName: shownName(o.model),
    slotSavePath: o.slotSavePath ? path.resolve(o.slotSavePath) : null,
    embedding: null, ranking: null, chat: null, pool: null, chatContext: null, template: null,
    vision: null, noPictures: NO_PICTURES, projector: null,
    tokenizer, tokenBytes: longestTokenBytes(model), contextSize: 0,
  };
  tokenizer.useInline(model);
  try {
    // An allocation this size cannot succeed; saying so at once beats a long
    // doomed attempt, and reads the same to the app.
    const need = kvCacheBytes(model, ctxTotal);
    const have = memoryAndSwap();
    if (have > 0 && need > have) {
      throw new Error(`the key/value cache for ${ctxTotal} tokens needs ${Math.ceil(need / 2 ** 20)} MiB, more than this machine's memory and swap (${Math.floor(have / 2 ** 20)} MiB)`);
    }
    if (o.embeddings) {
      engine.embedding = await model.createEmbeddingContext({ contextSize: ctxTotal, threads, ignoreMemorySafetyChecks: true });
      // The library rounds the window up and says it only on the context
      // inside; without it every text would pass the window's bound.
      engine.contextSize = engine.embedding._llamaContext?.contextSize;
      if (!Number.isSafeInteger(engine.contextSize) || engine.contextSize <= 0) throw new Error("the embedding context does not say its size");
    } else if (o.reranking) {
      engine.ranking = await model.createRankingContext({ contextSize: ctxTotal, threads, ignoreMemorySafetyChecks: true });
      engine.contextSize = engine.ranking.contextSize;
    } else {
      const context = await model.createContext({
        contextSize: perSlot,
        sequences: o.parallel,
        threads,
        flashAttention: o.flashAttn === "auto" ? undefined : o.flashAttn === "on",
        failedCreationRemedy: false,
        // Like the real server: try the allocation instead of refusing on
        // node-llama-cpp's estimate, which runs far above the real need.
        ignoreMemorySafetyChecks: true,
      });
      const sequences = [];
      for (let i = 0; i < o.parallel; i++) sequences.push(context.getSequence());
      engine.pool = new SlotPool(sequences);
      engine.contextSize = engine.pool.contextSize;
      engine.chatContext = context;
    }
  } catch (e) {
    die(`failed to create context: ${e.message}`);
  }
  // A projector that does not load leaves the model answering text: the
  // pictures are refused with the reason.
  if (mmproj && engine.pool) {
    try {
      if (o.mmprojProblem) throw new Error(o.mmprojProblem);
      const refused = await trial;
      if (refused) throw new Error(`${shownName(mmproj)}: ${refused}`);
      // The app's supervisor reads this line: a death from here to the
      // projector's "loaded" is the projector's, and the restart leaves it out.
      process.stderr.write(`main: loading the projector: ${shownName(mmproj)}\n`);
      // One decoder more than the slots: a costly picture of one chat being
      // decoded on each slot leaves another chat's picture a decoder of its
      // own, so with one slot a small picture question no longer waits for
      // another chat's decode (the claims still bound what they hold).
      const vision = await Vision.open(engine.chatContext, mmproj, threads, engine.pool.size + 1, o.pictureTimeoutMs ?? undefined);
      engine.projector = { loaded: true, ...await vision.measure(engine.contextSize) };
      engine.vision = vision;
      process.stderr.write(`main: projector loaded: ${shownName(mmproj)}\n`);
    } catch (e) {
      engine.projector = { loaded: false, reason: e.message };
      engine.noPictures = `image input is not available: the projector was not loaded (${e.message})`;
      process.stderr.write(`error: the projector was not loaded, pictures are refused: ${e.message}\n`);
    }
  }
  if (o.threads == null) followFreeCores(llama, worth, { since: started });
  try {
    await tokenizer.ready;
  } catch (e) {
    die(`failed to load model: ${e.message}`);
  }
  engine.template = new ChatTemplate(model);
  engine.script = await testScript();
  if (engine.pool) {
    engine.chat = new ChatCompletions({
      llama, model, pool: engine.pool, template: engine.template, modelName: engine.modelName,
      vision: engine.vision, noPictures: engine.noPictures,
      tokenizer, tokenBytes: engine.tokenBytes,
      fingerprint: `b${build}-${commit}`, reasoningFormat: o.reasoningFormat, script: engine.script,
    });
  }
  return engine;
}
