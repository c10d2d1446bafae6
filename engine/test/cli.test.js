// The engine program as the app meets it: its version line, its argument list,
// readiness, the key, the listening socket and the context-failure line.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { readBuildInfo } from "../src/build-info.js";
import { ENGINE, http, listeningPort, plantDeviceLink, plantFifo, plantFolder, readyEngine, startEngine, tempDir, waitReady, writeModel, writeSplitModel } from "./helpers.js";

const run = promisify(execFile);
let tmp, chatModel;

before(() => {
  tmp = tempDir();
  chatModel = writeModel(tmp.dir, "chat");
});
after(() => tmp.remove());

describe("--version", () => {
  test("prints one line with this engine's version and the llama.cpp build and commit of the loaded binary", async () => {
    const { stdout } = await run(ENGINE, ["--version"], { env: { PATH: process.env.PATH } });
    const lines = stdout.trim().split("\n");
    assert.equal(lines.length, 1);
    const { build, commit } = readBuildInfo();
    const m = /^version: (\d+\.\d+\.\d+) \(build (\d+), commit ([0-9a-f]{7,})\) tolvar-engine on node-llama-cpp 3\.21\.1, llama\.cpp \S+$/.exec(lines[0]);
    assert.ok(m, lines[0]);
    assert.equal(Number(m[2]), build);
    assert.equal(m[3], commit);
  });

  test("the build symbols read from the library match its own text", async () => {
    // The commit is stored in the library as a plain string; it must be there verbatim.
    const { commit } = readBuildInfo();
    const { stdout } = await run("strings", ["-a", path.join(path.dirname(ENGINE), "node_modules/@node-llama-cpp/linux-x64/bins/linux-x64/libllama-common.so")], { maxBuffer: 64 << 20 });
    assert.ok(stdout.split("\n").includes(commit));
  });
});

describe("arguments", () => {
  test("refuses what it does not know, and a missing model", async () => {
    for (const args of [["--bogus"], ["--host", "127.0.0.1"], ["-m", chatModel, "-c", "nope", "--api-key", "k"], ["-m", chatModel, "--api-key", "k", "--api-key-file", "/x"]]) {
      const r = await run(ENGINE, args).then(() => ({ code: 0 }), (e) => e);
      assert.notEqual(r.code, 0, args.join(" "));
      assert.match(r.stderr, /^error: /, args.join(" "));
    }
  });

  test("the app's full argument list starts the engine, unused flags noted once", async () => {
    const { dir } = tmp;
    const args = ["--host", "127.0.0.1", "--port", "0", "--api-key", "k1", "-m", chatModel, "--mmproj", chatModel,
      "-c", "1024", "-ngl", "99", "--n-cpu-moe", "2", "-fa", "on", "-ctk", "q8_0", "-ctv", "q4_0", "-t", "1", "-tb", "2",
      "-np", "2", "--reasoning-format", "none", "--spec-type", "ngram-simple", "--jinja", "--slot-save-path", dir, "--slots"];
    const e = startEngine(args);
    try {
      const port = await listeningPort(e);
      await waitReady({ port }, "k1", e);
      const notes = e.out.stderr.split("\n").filter((l) => l.startsWith("note: accepted without effect"));
      assert.equal(notes.length, 1);
      for (const flag of ["-ngl 99", "--n-cpu-moe 2", "-tb 2", "--spec-type ngram-simple", "--slots", "-ctk q8_0"]) assert.ok(notes[0].includes(flag), flag);
      // A model file is no projector: the engine says so and answers text.
      assert.match(e.out.stderr, /error: the projector was not loaded, pictures are refused: chat-1\.gguf: /);
      const image = await http({ port }, "POST", "/v1/chat/completions", {
        key: "k1",
        body: { stream: true, messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: "data:image/png;base64,AA==" } }, { type: "text", text: "what is this" }] }] },
      });
      assert.equal(image.status, 400);
      assert.match(image.json.error.message, /^image input is not available: the projector was not loaded \(chat-1\.gguf: /);
    } finally {
      await e.stop();
    }
  });
});

describe("readiness and the key", () => {
  let e;
  before(async () => { e = await readyEngine({ model: chatModel, key: "s3cret" }); });
  after(() => e.stop());

  test("/health answers 503 while the model loads and 200 once it is ready", () => {
    assert.deepEqual(e.health, [503, 200]);
  });

  test("every route refuses a request without the right bearer key", async () => {
    for (const [method, p] of [["GET", "/health"], ["POST", "/tokenize"], ["POST", "/v1/chat/completions"], ["POST", "/slots/0?action=save"], ["GET", "/nowhere"]]) {
      for (const key of [undefined, "wrong", "s3cre", "S3CRET", "s3cret2", ""]) {
        const r = await http(e.target, method, p, { key, body: method === "POST" ? { content: "x" } : undefined });
        assert.equal(r.status, 401, `${method} ${p} key=${key}`);
        assert.equal(r.json.error.type, "authentication_error");
      }
    }
    assert.equal((await http(e.target, "GET", "/health", { key: "s3cret" })).status, 200);
  });
});

describe("listening", () => {
  test("on a UNIX socket path passed as the host, private to its owner", async () => {
    const sock = path.join(tmp.dir, "e0123abcd.sock");
    const e = startEngine(["--host", sock, "--api-key", "k", "-m", chatModel, "-c", "512", "-t", "1", "-np", "1", "--jinja", "--slots"]);
    try {
      await waitReady({ socketPath: sock }, "k", e);
      assert.equal(statSync(sock).mode & 0o777, 0o600);
      const r = await http({ socketPath: sock }, "POST", "/tokenize", { key: "k", body: { content: "hi" } });
      assert.equal(r.status, 200);
      assert.deepEqual(r.json.tokens, [104, 105]);
    } finally {
      await e.stop();
    }
  });

  test("--api-key-file: read from a private file, refused when others can read it", async () => {
    const keyFile = path.join(tmp.dir, "key");
    writeFileSync(keyFile, "from-file\n", { mode: 0o644 });
    chmodSync(keyFile, 0o644);
    const args = ["--host", "127.0.0.1", "--port", "0", "--api-key-file", keyFile, "-m", chatModel, "-c", "512", "-t", "1", "-np", "1", "--slots"];
    const loose = startEngine(args);
    const r = await loose.exited;
    assert.notEqual(r.code, 0);
    assert.match(loose.out.stderr, /readable by its owner only/);
    chmodSync(keyFile, 0o600);
    const e = startEngine(args);
    try {
      const port = await listeningPort(e);
      await waitReady({ port }, "from-file", e);
      assert.equal((await http({ port }, "GET", "/health", { key: "from-fil" })).status, 401);
    } finally {
      await e.stop();
    }
  });
});

describe("context failure", () => {
  test("a context that cannot be made prints the line the fit ladder reads and exits non-zero", async () => {
    const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", chatModel, "-c", "4000000000", "-t", "1", "-np", "1", "--jinja", "--slots"]);
    const { code } = await e.exited;
    assert.notEqual(code, 0);
    assert.match(e.out.stderr, /^failed to create context: .+/m);
  });

  test("a model file that is not a model fails to load, non-zero", async () => {
    const bad = path.join(tmp.dir, "bad.gguf");
    writeFileSync(bad, "not a model");
    const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", bad, "-c", "512", "--slots"]);
    const { code } = await e.exited;
    assert.notEqual(code, 0);
    assert.match(e.out.stderr, /^failed to load model: /m);
    assert.ok(existsSync(bad));
  });
});

// A GGUF header with the given counts and metadata entries, and nothing else.
function ggufHeader({ tensors, entries }) {
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
  const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); return b; };
  const str = (s) => Buffer.concat([u64(Buffer.byteLength(s)), Buffer.from(s)]);
  const kv = entries.map(([k, type, value]) => Buffer.concat([str(k), u32(type), value]));
  return Buffer.concat([Buffer.from("GGUF"), u32(3), u64(tensors), u64(kv.length), ...kv]);
}
const LLAMA_KEYS = [["general.architecture", 8, Buffer.concat([Buffer.from([5, 0, 0, 0, 0, 0, 0, 0]), Buffer.from("llama")])]];

// Resolves to the exit, or null when the engine is still running after ms.
// The folders of part names the engine with this process id made.
const partFolders = (pid) => readdirSync(tmpdir()).filter((n) => n.startsWith(`tolvar-parts-${pid}-`)).sort();

const exitWithin = (e, ms) => Promise.race([e.exited, new Promise((resolve) => setTimeout(() => resolve(null), ms))]);

describe("hostile model files", () => {
  test("a header claiming more tensors than the file holds is refused before the library reads it", async () => {
    const file = path.join(tmp.dir, "claims.gguf");
    writeFileSync(file, ggufHeader({ tensors: 2n ** 64n - 1n, entries: LLAMA_KEYS }));
    const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", file, "-c", "512", "--slots"]);
    try {
      const ended = await exitWithin(e, 15000);
      assert.ok(ended, "the engine was still loading the file after 15 s");
      assert.notEqual(ended.code, 0);
      assert.match(e.out.stderr, /^failed to load model: the file claims 18446744073709551615 tensors/m);
    } finally {
      await e.stop();
    }
  });

  // Anything may sit at a model's or a projector's name; the library opens by
  // name and would wait on a FIFO for good.
  // The app hands over the real file a person's link led to, so a link at
  // the name is no model, whatever it leads to: a model file included.
  test("a FIFO, a folder or a link at the model's name is refused at once, in words", async () => {
    const cases = [
      ["a FIFO", plantFifo, /is a FIFO, not a file/],
      ["a folder", plantFolder, /is a folder, not a file/],
      ["a link to /dev/zero", plantDeviceLink, /is a link, not a file/],
      ["a link to a model", (p) => symlinkSync(chatModel, p), /is a link, not a file/],
    ];
    for (const [name, make, said] of cases) {
      const file = path.join(tmp.dir, `planted-${name.replaceAll(" ", "-").replaceAll("/", "")}.gguf`);
      make(file);
        const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", file, "-c", "512", "--slots"]);
      try {
        const ended = await exitWithin(e, 10000);
        assert.ok(ended, `${name}: the engine was still loading after 10 s`);
        assert.notEqual(ended.code, 0, name);
        assert.match(e.out.stderr, /^failed to load model: /m, name);
        assert.match(e.out.stderr, said, name);
      } finally {
        await e.stop();
      }
    }
  });

  // A split model's further parts are opened as its first is: a link or
  // anything else no file at a part's name is named before the library
  // opens a part; parts kept apart under other names load as one model, each
  // read from what was checked.
  test("every part of a split model is checked as the model is, and read from what was checked", async () => {
    const [first, second] = writeSplitModel(tmp.dir, "chat", 2);
    const cases = [
      ["a FIFO", plantFifo, /is a FIFO, not a file/],
      ["a folder", plantFolder, /is a folder, not a file/],
      ["a link to /dev/zero", plantDeviceLink, /is a link, not a file/],
      ["a link to the part", (p) => symlinkSync(second, p), /is a link, not a file/],
    ];
    for (const [name, make, said] of cases) {
      const part = path.join(tmp.dir, `part-${name.replaceAll(" ", "-").replaceAll("/", "")}.gguf`);
      make(part);
      const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", first, "--model-part", part, "-c", "512", "--slots"]);
      try {
        const ended = await exitWithin(e, 10000);
        assert.ok(ended, `${name}: the engine was still loading after 10 s`);
        assert.notEqual(ended.code, 0, name);
        assert.match(e.out.stderr, new RegExp(`^failed to load model: ${path.basename(part)} `, "m"), name);
        assert.match(e.out.stderr, said, name);
      } finally {
        await e.stop();
      }
    }
    const apart = path.join(tmp.dir, "apart");
    mkdirSync(apart);
    const kept = path.join(apart, "second half.gguf");
    renameSync(second, kept);
    const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", first, "--model-part", kept, "-c", "512", "--slots"]);
    try {
      const port = await listeningPort(e);
      await waitReady({ port }, "k", e, { limitMs: 20000 });
      assert.deepEqual(partFolders(e.child.pid), [], "the parts' names go once the model is loaded");
      const r = await http({ port }, "POST", "/v1/chat/completions",
        { key: "k", body: { messages: [{ role: "user", content: "hi" }], max_tokens: 2, stream: true } });
      assert.equal(r.status, 200);
    } finally {
      await e.stop();
    }
  });

  // An engine killed while it loads a split model, from outside or by its
  // own load deadline, runs no exit handler: its folder of part names is
  // left, and the next start removes it, leaving the folders of engines still
  // running and never following a link at a folder's name.
  test("the part names of an engine killed mid-load are removed by the next start, and only those", { timeout: 120000 }, async () => {
    // Tens of thousands of entries keep the library reading the first part for minutes.
    const slow = path.join(tmp.dir, "slow-00001-of-00002.gguf");
    const entries = [...LLAMA_KEYS];
    for (let i = 0; i < 99_995; i++) entries.push([`x.entry.${i}`, 0, Buffer.from([1])]);
    writeFileSync(slow, ggufHeader({ tensors: 0, entries }));
    const [, second] = writeSplitModel(tmp.dir, "chat", 2, 7);
    const killed = [];
    for (const [how, extra] of [["killed from outside", []], ["its own load deadline", ["--load-timeout", "1"]]]) {
      const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", slow, "--model-part", second, "-c", "512", ...extra, "--slots"]);
      try {
        const limit = Date.now() + 20000;
        while (Date.now() < limit && e.child.exitCode === null && partFolders(e.child.pid).length === 0)
          await new Promise((resolve) => setTimeout(resolve, 5));
        assert.equal(partFolders(e.child.pid).length, 1, `${how}: the load began with its parts' folder`);
        if (extra.length === 0) {
          e.child.kill("SIGKILL");
        } else {
          const ended = await exitWithin(e, 20000);
          assert.ok(ended, `${how}: still loading 20 s after a 1 s deadline`);
          assert.match(e.out.stderr, /^failed to load model: the model did not load within 1 s$/m, how);
        }
      } finally {
        await e.stop();
      }
      assert.equal(partFolders(e.child.pid).length, 1, `${how}: the folder is left until a start looks`);
      killed.push(e.child.pid);
    }

    const alive = mkdtempSync(path.join(tmpdir(), `tolvar-parts-${process.pid}-`));
    const outside = path.join(tmp.dir, "outside");
    mkdirSync(outside);
    writeFileSync(path.join(outside, "kept"), "x");
    const linked = path.join(tmpdir(), `tolvar-parts-${killed[0]}-link${process.pid}`);
    symlinkSync(outside, linked);
    try {
      const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", path.join(tmp.dir, "none.gguf"), "-c", "512", "--slots"]);
      try {
        const ended = await exitWithin(e, 20000);
        assert.ok(ended, "the start with no model was still running after 20 s");
      } finally {
        await e.stop();
      }
      for (const pid of killed)
        assert.deepEqual(partFolders(pid).filter((n) => !n.includes("link")), [], "a killed engine's folder is gone");
      assert.ok(existsSync(alive), "a folder whose engine runs is left");
      assert.ok(existsSync(path.join(outside, "kept")), "a link at a folder's name is not followed");
    } finally {
      rmSync(alive, { recursive: true, force: true });
      rmSync(linked, { force: true });
    }
  });

  test("a FIFO at the API key file's name is refused at once", async () => {
    const fifo = path.join(tmp.dir, "planted.key");
    plantFifo(fifo);
    const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key-file", fifo, "-m", chatModel, "-c", "512", "--slots"]);
    try {
      const ended = await exitWithin(e, 10000);
      assert.ok(ended, "the engine was still starting after 10 s");
      assert.notEqual(ended.code, 0);
      assert.match(e.out.stderr, /the API key file is not a regular file/);
    } finally {
      await e.stop();
    }
  });

  test("a FIFO at the projector's name leaves the model loaded and answering, without pictures", async () => {
    const fifo = path.join(tmp.dir, "planted.mmproj.gguf");
    plantFifo(fifo);
    const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", chatModel, "--mmproj", fifo, "-c", "512", "--slots"]);
    try {
      const port = await listeningPort(e);
      await waitReady({ port }, "k", e, { limitMs: 20000 });
      const r = await http({ port }, "POST", "/v1/chat/completions",
        { key: "k", body: { messages: [{ role: "user", content: "hi" }], max_tokens: 2, stream: true } });
      assert.equal(r.status, 200, r.text);
      assert.match(e.out.stderr, /planted\.mmproj\.gguf is a FIFO, not a file/);
    } finally {
      await e.stop();
    }
  });

  // The name is checked and then opened again by the library, in this
  // process and in the projector's trial: a FIFO put at it in between would
  // hold the load. Swapped in every 2 ms, it never holds a start: each is
  // ready, or has ended naming what it found, within seconds.
  test("a model or projector name swapped for a FIFO in a loop never holds a start", async () => {
    for (const which of ["-m", "--mmproj"]) {
      const name = path.join(tmp.dir, `swapped${which}.gguf`), aside = `${name}.aside`, fifo = `${name}.fifo`;
      copyFileSync(chatModel, name);
      plantFifo(fifo);
      let inPlace = false;
      const swapper = setInterval(() => {
        // Two renames, so now and then nothing is at the name: a start may end on that too.
        if (inPlace) { renameSync(name, fifo); renameSync(aside, name); } else { renameSync(name, aside); renameSync(fifo, name); }
        inPlace = !inPlace;
      }, 2);
      try {
        for (let start = 0; start < 12; start++) {
          const args = which === "-m" ? ["-m", name] : ["-m", chatModel, "--mmproj", name];
          const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", ...args, "-c", "512", "--slots"]);
          try {
            const outcome = await Promise.race([
              e.exited.then(() => "ended"),
              listeningPort(e).then((port) => waitReady({ port }, "k", e)).then(() => "ready", () => "ended"),
              new Promise((resolve) => setTimeout(() => resolve("held"), 20000)),
            ]);
            assert.notEqual(outcome, "held", `${which}, start ${start}: held past 20 s:\n${e.out.stderr}`);
          } finally {
            await e.stop();
          }
        }
      } finally {
        clearInterval(swapper);
      }
    }
  });

  describe("a load that takes long", () => {
    // Tens of thousands of entries keep the library reading for minutes.
    let slow;
    before(() => {
      slow = path.join(tmp.dir, "many-entries.gguf");
      const entries = [...LLAMA_KEYS];
      for (let i = 0; i < 99_995; i++) entries.push([`x.entry.${i}`, 0, Buffer.from([1])]);
      writeFileSync(slow, ggufHeader({ tensors: 0, entries }));
    });
    const start = async (extra = []) => {
      const e = startEngine(["--host", "127.0.0.1", "--port", "0", "--api-key", "k", "-m", slow, "-c", "512", ...extra, "--slots"]);
      // Waits until the load has begun.
      const t0 = Date.now();
      while (!e.out.stderr.includes("starting the model") && e.child.exitCode === null && Date.now() - t0 < 15000) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.match(e.out.stderr, /starting the model/);
      return e;
    };

    test("ends at its deadline with the load-failure line", { timeout: 60000 }, async () => {
      const e = await start(["--load-timeout", "3"]);
      try {
        const ended = await exitWithin(e, 20000);
        assert.ok(ended, "the engine was still loading 20 s after a 3 s deadline");
        assert.ok(ended.code !== 0, JSON.stringify(ended));
        assert.match(e.out.stderr, /^failed to load model: the model did not load within 3 s$/m);
      } finally {
        await e.stop();
      }
    });

    test("SIGTERM ends it at once", { timeout: 60000 }, async () => {
      const e = await start();
      try {
        await new Promise((resolve) => setTimeout(resolve, 500)); // into the library's reading
        assert.equal(e.child.exitCode, null, e.out.stderr);
        e.child.kill("SIGTERM");
        const ended = await exitWithin(e, 3000);
        assert.ok(ended, "the engine was still running 3 s after SIGTERM");
        assert.equal(ended.signal, "SIGTERM");
      } finally {
        await e.stop();
      }
    });
  });
});
