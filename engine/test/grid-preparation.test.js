// A grid projector's stoppable preparation, the one the engine lays pictures
// on its grid with, makes the very floats and grid the library's own makes.
// In a file of its own: it needs no heavy grid engine, so it takes no turn.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { makeTinyProjector } from "../../tools/tiny-model/make-tiny-model.mjs";
import { Vision } from "../src/vision.js";
import { tempDir, writeVisionModel } from "./helpers.js";

describe("a grid projector's stoppable preparation", () => {
  test("makes the very floats and grid the library's own makes, at every shape and size of the grid", async () => {
    const tmp = tempDir();
    const require = createRequire(import.meta.url);
    const { getLlama, LlamaLogLevel } = await import(require.resolve("node-llama-cpp"));
    const llama = await getLlama({ build: "never", gpu: false, usePrebuiltBinaries: true, skipDownload: true, progressLogs: false, maxThreads: 0, logLevel: LlamaLogLevel.error });
    const { model, mmproj } = writeVisionModel(tmp.dir, 7);
    const local = await llama.loadModel({ modelPath: model, gpuLayers: 0 });
    const context = await local.createContext({ contextSize: 512 });
    try {
      const plain = await Vision.open(context, mmproj, 1);
      // A projector without a grid keeps the library's preparation.
      assert.equal(await plain.addon.samePreparation(plain.projector, 300, 200, 1), -1);
      // Tiles of 64 pixels keep every size quick: below the tile size, each
      // grid size met exactly, padded across or down, lines one pixel thin,
      // pictures shrunk onto the grid and one enlarged many times.
      writeFileSync(mmproj, makeTinyProjector({ seed: 7, imageSize: 64, patch: 16, grid: [64, 64, 128, 64, 192, 128] }));
      const small = await Vision.open(context, mmproj, 1);
      for (const [w, h] of [
        [16, 16], [64, 64], [65, 64], [128, 64], [192, 128], [127, 65], [300, 100], [100, 300],
        [1920, 1], [1, 1080], [33, 499], [4000, 3000], [7, 5],
      ]) {
        assert.equal(await small.addon.samePreparation(small.projector, w, h, w * 31 + h), 1, `${w} x ${h} on 64-pixel tiles`);
      }
      // And the photo's grid, on the sizes that are quick to lay on it.
      writeFileSync(mmproj, makeTinyProjector({ seed: 7, imageSize: 1024, patch: 256, grid: [1024, 1024, 2048, 1024, 7168, 6144] }));
      const grid = await Vision.open(context, mmproj, 1);
      for (const [w, h] of [[1024, 1024], [1025, 1024], [2048, 1024]]) {
        assert.equal(await grid.addon.samePreparation(grid.projector, w, h, w * 31 + h), 1, `${w} x ${h} on 1024-pixel tiles`);
      }
    } finally {
      await context.dispose();
      await local.dispose();
      tmp.remove();
    }
  });
});
