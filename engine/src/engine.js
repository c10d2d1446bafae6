// Loads the model and the one context the engine's mode needs (chat slots,
// embeddings or ranking) on node-llama-cpp's prebuilt CPU binary. Load
// failures end the process with the line the app's fit ladder looks for.

import path from "node:path";
import { getLlama, LlamaLogLevel } from "node-llama-cpp";
import { ChatCompletions } from "./chat.js";
import { readBuildInfo } from "./build-info.js";
import { SlotPool } from "./slots.js";
import { ChatTemplate } from "./template.js";

function die(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

export async function loadEngine(o) {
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

  let model;
  try {
    model = await llama.loadModel({ modelPath: path.resolve(o.model), gpuLayers: 0 });
  } catch (e) {
    die(`failed to load model: ${e.message}`);
  }

  const threads = o.threads ?? undefined;
  const ctxTotal = o.ctxSize === 0 ? model.trainContextSize * o.parallel : o.ctxSize;
  const perSlot = Math.floor(ctxTotal / o.parallel);
  const { build, commit } = readBuildInfo();
  const engine = {
    model,
    modelName: path.basename(o.model),
    slotSavePath: o.slotSavePath ? path.resolve(o.slotSavePath) : null,
    embedding: null, ranking: null, chat: null, pool: null, template: null,
  };
  try {
    if (o.embeddings) {
      engine.embedding = await model.createEmbeddingContext({ contextSize: ctxTotal, threads });
    } else if (o.reranking) {
      engine.ranking = await model.createRankingContext({ contextSize: ctxTotal, threads });
    } else {
      const context = await model.createContext({
        contextSize: perSlot,
        sequences: o.parallel,
        threads,
        flashAttention: o.flashAttn === "auto" ? undefined : o.flashAttn === "on",
        failedCreationRemedy: false,
      });
      const sequences = [];
      for (let i = 0; i < o.parallel; i++) sequences.push(context.getSequence());
      engine.pool = new SlotPool(sequences);
    }
  } catch (e) {
    die(`failed to create context: ${e.message}`);
  }
  engine.template = new ChatTemplate(model);
  if (engine.pool) {
    engine.chat = new ChatCompletions({
      llama, model, pool: engine.pool, template: engine.template, modelName: engine.modelName,
      fingerprint: `b${build}-${commit}`, reasoningFormat: o.reasoningFormat,
    });
  }
  return engine;
}
