// The tokeniser's own thread: a vocabulary-only copy of the model on the same
// library, answering {id, text, special} with the tokens the model itself
// would give. Parsing special-token text takes time that grows with the square
// of its length, so it runs here and not on the thread that serves requests.

import { parentPort, workerData } from "node:worker_threads";
import { getLlama, LlamaLogLevel } from "node-llama-cpp";

const llama = await getLlama({
  build: "never", gpu: false, usePrebuiltBinaries: true, skipDownload: true, progressLogs: false, maxThreads: 0,
  logLevel: LlamaLogLevel.warn,
  logger: (level, message) => process.stderr.write(message.endsWith("\n") ? message : `${message}\n`),
});
const model = await llama.loadModel({ modelPath: workerData.modelPath, vocabOnly: true });

parentPort.on("message", ({ id, text, special }) => {
  try {
    const tokens = Uint32Array.from(model.tokenize(text, special));
    parentPort.postMessage({ id, tokens }, [tokens.buffer]);
  } catch (e) {
    parentPort.postMessage({ id, error: e?.message ?? String(e) });
  }
});
parentPort.postMessage({ ready: true });
