#!/usr/bin/env node
// Writes tiny random-weight GGUF v3 models for tests: a "llama" chat model, a
// "llama" embedding model (mean pooling), a "qwen3" rerank model with a
// two-output classifier head, and a picture-reading chat model: the chat model
// and beside it a LLaVA-style projector ("clip", projector type "mlp") that
// turns a 32 x 32 picture into 16 embeddings of the chat model's width. Same
// seed, same bytes: nothing here reads a clock or the machine's random source.
//
//   make-tiny-model.mjs --kind chat|thinking|embed|rerank|vision --out FILE [--seed N]
//                       [--layers N] [--width N]
//
// With --kind vision, FILE is DIR/NAME.gguf and the projector is written to
// DIR/NAME.mmproj.gguf.
//
// --layers and --width (a multiple of 16) make a bigger model whose tokens cost
// about what a small real model's do; the defaults (2 and 64) are the test model.
//
// "thinking" is the chat model whose template opens a <think> block in the
// generation prompt unless chat_template_kwargs.enable_thinking is false.

import { writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const GGUF = { u8: 0, i8: 1, u16: 2, i16: 3, u32: 4, i32: 5, f32: 6, bool: 7, str: 8, arr: 9, u64: 10, i64: 11, f64: 12 };
const ALIGN = 32;

// Token types of the llama.cpp vocabulary.
const NORMAL = 1, CONTROL = 3, USER_DEFINED = 4;

export const SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"];
export const MARKUP = ["<think>", "</think>", "<tool_call>", "</tool_call>"];

const MERGES = [
  "Ġ t", "h e", "i n", "e r", "a n", "Ġ a", "o n", "r e", "Ġ s", "e n", "Ġt he", "a t",
  "o u", "i s", "Ġ w", "o r", "e s", "Ġ c", "i t", "a r", "Ġ b", "Ġ f", "a l", "Ġ o",
  "Ġ m", "e d", "Ġ p", "i ng", "l e", "Ġ d",
];

// The byte-to-character table of byte-level BPE: printable bytes stand for
// themselves, the rest are shifted above U+0100 so every byte is one visible char.
function byteChars() {
  const keep = [];
  for (let b = 0x21; b <= 0x7e; b++) keep.push(b);
  for (let b = 0xa1; b <= 0xac; b++) keep.push(b);
  for (let b = 0xae; b <= 0xff; b++) keep.push(b);
  const table = new Array(256);
  let next = 0;
  for (let b = 0; b < 256; b++) {
    table[b] = keep.includes(b) ? String.fromCodePoint(b) : String.fromCodePoint(256 + next++);
  }
  return table;
}

function vocabulary() {
  const tokens = byteChars();
  const types = tokens.map(() => NORMAL);
  for (const m of MERGES) {
    tokens.push(m.replace(" ", ""));
    types.push(NORMAL);
  }
  for (const s of SPECIALS) { tokens.push(s); types.push(CONTROL); }
  for (const s of MARKUP) { tokens.push(s); types.push(USER_DEFINED); }
  return { tokens, types };
}

const CHAT_TEMPLATE = `{%- if tools %}<|im_start|>system
{% if messages[0].role == 'system' %}{{ messages[0].content }}

{% endif %}# Tools
<tools>
{% for tool in tools %}{{ tool | tojson }}
{% endfor %}</tools>
For each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags.<|im_end|>
{% elif messages[0].role == 'system' %}<|im_start|>system
{{ messages[0].content }}<|im_end|>
{% endif %}
{%- for message in messages %}
{%- if message.role == 'system' %}
{%- elif message.role == 'tool' %}<|im_start|>user
<tool_response>
{{ message.content }}
</tool_response><|im_end|>
{% else %}<|im_start|>{{ message.role }}
{% if message.content %}{{ message.content }}{% endif %}
{%- if message.tool_calls %}{% for call in message.tool_calls %}
<tool_call>
{"name": "{{ call.function.name }}", "arguments": {{ call.function.arguments | tojson }}}
</tool_call>{% endfor %}{% endif %}<|im_end|>
{% endif %}
{%- endfor %}
{%- if add_generation_prompt %}<|im_start|>assistant
{% if enable_thinking is defined and enable_thinking == false %}<think>

</think>

{% elif THINKING %}<think>
{% endif %}{% endif %}`;

function chatTemplate(thinking) {
  return CHAT_TEMPLATE.replace("THINKING", thinking ? "true" : "false");
}

// xorshift128+ seeded through splitmix64: a small deterministic generator.
function rng(seed) {
  let x = BigInt.asUintN(64, BigInt(seed));
  const mix = () => {
    x = BigInt.asUintN(64, x + 0x9e3779b97f4a7c15n);
    let z = x;
    z = BigInt.asUintN(64, (z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n);
    z = BigInt.asUintN(64, (z ^ (z >> 27n)) * 0x94d049bb133111ebn);
    return z ^ (z >> 31n);
  };
  let s0 = Number(mix() & 0xffffffffn) >>> 0, s1 = Number(mix() & 0xffffffffn) >>> 0;
  let s2 = Number(mix() & 0xffffffffn) >>> 0, s3 = Number(mix() & 0xffffffffn) >>> 0;
  // xoshiro128** on 32-bit words: fast without BigInt in the hot loop.
  const next = () => {
    const r = Math.imul(((Math.imul(s1, 5) << 7) | (Math.imul(s1, 5) >>> 25)), 9) >>> 0;
    const t = s1 << 9;
    s2 ^= s0; s3 ^= s1; s1 ^= s2; s0 ^= s3; s2 ^= t;
    s3 = (s3 << 11) | (s3 >>> 21);
    return r / 4294967296;
  };
  // Roughly normal: the sum of four uniforms, centred and scaled to unit variance.
  return () => (next() + next() + next() + next() - 2) * Math.sqrt(3);
}

class GgufWriter {
  constructor() { this.kv = []; this.tensors = []; }
  add(key, type, value, elemType) { this.kv.push({ key, type, value, elemType }); }
  tensor(name, dims, data) { this.tensors.push({ name, dims, data }); }

  bytes() {
    const parts = [];
    const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); parts.push(b); };
    const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); parts.push(b); };
    const str = (s) => { const b = Buffer.from(s, "utf8"); u64(b.length); parts.push(b); };
    const scalar = (type, v) => {
      const b = Buffer.alloc({ [GGUF.u8]: 1, [GGUF.bool]: 1, [GGUF.u16]: 2, [GGUF.u32]: 4, [GGUF.i32]: 4, [GGUF.f32]: 4, [GGUF.u64]: 8 }[type] ?? 0);
      switch (type) {
        case GGUF.str: return str(v);
        case GGUF.u8: b.writeUInt8(v); break;
        case GGUF.u16: b.writeUInt16LE(v); break;
        case GGUF.bool: b.writeUInt8(v ? 1 : 0); break;
        case GGUF.u32: b.writeUInt32LE(v); break;
        case GGUF.i32: b.writeInt32LE(v); break;
        case GGUF.f32: b.writeFloatLE(v); break;
        case GGUF.u64: b.writeBigUInt64LE(BigInt(v)); break;
        default: throw new Error(`unsupported GGUF type ${type}`);
      }
      parts.push(b);
    };
    parts.push(Buffer.from("GGUF"));
    u32(3);
    u64(this.tensors.length);
    u64(this.kv.length);
    for (const { key, type, value, elemType } of this.kv) {
      str(key);
      u32(type);
      if (type === GGUF.arr) {
        u32(elemType);
        u64(value.length);
        for (const v of value) scalar(elemType, v);
      } else {
        scalar(type, value);
      }
    }
    let offset = 0;
    for (const t of this.tensors) {
      str(t.name);
      u32(t.dims.length);
      for (const d of t.dims) u64(d);
      u32(0); // F32
      u64(offset);
      t.offset = offset;
      offset += Math.ceil((t.data.length * 4) / ALIGN) * ALIGN;
    }
    let head = Buffer.concat(parts);
    const pad = (ALIGN - (head.length % ALIGN)) % ALIGN;
    const out = Buffer.alloc(head.length + pad + offset);
    head.copy(out, 0);
    const base = head.length + pad;
    for (const t of this.tensors) {
      const view = Buffer.from(t.data.buffer, t.data.byteOffset, t.data.length * 4);
      view.copy(out, base + t.offset);
    }
    return out;
  }
}

// With `parts` above 1, the model as that many split files' bytes, in order:
// the first holds the metadata, each its share of the tensors.
export function makeTinyModel({ kind = "chat", seed = 1, layers = 2, width = 64, ctx = 4096, parts = 1 } = {}) {
  if (kind === "vision") kind = "chat";
  if (!["chat", "thinking", "embed", "rerank"].includes(kind)) throw new Error(`unknown kind ${kind}`);
  if (!Number.isInteger(layers) || layers < 1) throw new Error(`layers must be a whole number of at least 1`);
  if (!Number.isInteger(width) || width < 16 || width % 16 !== 0) throw new Error(`width must be a multiple of 16`);
  if (!Number.isInteger(ctx) || ctx < 1 || ctx > 0xffffffff) throw new Error(`ctx must be a whole number of tokens`);
  const arch = kind === "rerank" ? "qwen3" : "llama";
  const nEmbd = width, nHead = width / 16, nLayer = layers, nFf = 2 * width;
  const headDim = nEmbd / nHead;
  const { tokens, types } = vocabulary();
  const nVocab = tokens.length;
  const id = (t) => tokens.indexOf(t);
  const normal = rng(seed);
  const w = new GgufWriter();

  w.add("general.architecture", GGUF.str, arch);
  w.add("general.name", GGUF.str, `tiny-${kind}`);
  w.add("general.alignment", GGUF.u32, ALIGN);
  w.add(`${arch}.context_length`, GGUF.u32, ctx);
  w.add(`${arch}.embedding_length`, GGUF.u32, nEmbd);
  w.add(`${arch}.block_count`, GGUF.u32, nLayer);
  w.add(`${arch}.feed_forward_length`, GGUF.u32, nFf);
  w.add(`${arch}.attention.head_count`, GGUF.u32, nHead);
  w.add(`${arch}.attention.head_count_kv`, GGUF.u32, nHead);
  w.add(`${arch}.attention.layer_norm_rms_epsilon`, GGUF.f32, 1e-5);
  w.add(`${arch}.rope.freq_base`, GGUF.f32, 10000);
  w.add(`${arch}.rope.dimension_count`, GGUF.u32, headDim);
  w.add(`${arch}.vocab_size`, GGUF.u32, nVocab);
  if (kind === "embed") w.add(`${arch}.pooling_type`, GGUF.u32, 1); // mean
  if (kind === "rerank") {
    w.add(`${arch}.pooling_type`, GGUF.u32, 4); // rank
    w.add(`${arch}.classifier.output_labels`, GGUF.arr, ["yes", "no"], GGUF.str);
  }
  w.add("tokenizer.ggml.model", GGUF.str, "gpt2");
  w.add("tokenizer.ggml.pre", GGUF.str, "qwen2");
  w.add("tokenizer.ggml.tokens", GGUF.arr, tokens, GGUF.str);
  w.add("tokenizer.ggml.token_type", GGUF.arr, types, GGUF.i32);
  w.add("tokenizer.ggml.merges", GGUF.arr, MERGES, GGUF.str);
  w.add("tokenizer.ggml.bos_token_id", GGUF.u32, id("<|endoftext|>"));
  w.add("tokenizer.ggml.eos_token_id", GGUF.u32, id("<|im_end|>"));
  w.add("tokenizer.ggml.padding_token_id", GGUF.u32, id("<|endoftext|>"));
  w.add("tokenizer.ggml.add_bos_token", GGUF.bool, false);
  if (kind === "chat" || kind === "thinking") {
    w.add("tokenizer.chat_template", GGUF.str, chatTemplate(kind === "thinking"));
  }

  const rand = (n, scale) => {
    const a = new Float32Array(n);
    for (let i = 0; i < n; i++) a[i] = normal() * scale;
    return a;
  };
  const ones = (n) => new Float32Array(n).fill(1);

  w.tensor("token_embd.weight", [nEmbd, nVocab], rand(nEmbd * nVocab, 1));
  for (let l = 0; l < nLayer; l++) {
    const p = `blk.${l}.`;
    const s = 1 / Math.sqrt(nEmbd);
    w.tensor(p + "attn_norm.weight", [nEmbd], ones(nEmbd));
    w.tensor(p + "attn_q.weight", [nEmbd, nEmbd], rand(nEmbd * nEmbd, s));
    w.tensor(p + "attn_k.weight", [nEmbd, nEmbd], rand(nEmbd * nEmbd, s));
    w.tensor(p + "attn_v.weight", [nEmbd, nEmbd], rand(nEmbd * nEmbd, s));
    w.tensor(p + "attn_output.weight", [nEmbd, nEmbd], rand(nEmbd * nEmbd, s));
    if (arch === "qwen3") {
      w.tensor(p + "attn_q_norm.weight", [headDim], ones(headDim));
      w.tensor(p + "attn_k_norm.weight", [headDim], ones(headDim));
    }
    w.tensor(p + "ffn_norm.weight", [nEmbd], ones(nEmbd));
    w.tensor(p + "ffn_gate.weight", [nEmbd, nFf], rand(nEmbd * nFf, s));
    w.tensor(p + "ffn_up.weight", [nEmbd, nFf], rand(nEmbd * nFf, s));
    w.tensor(p + "ffn_down.weight", [nFf, nEmbd], rand(nFf * nEmbd, 1 / Math.sqrt(nFf)));
  }
  w.tensor("output_norm.weight", [nEmbd], ones(nEmbd));
  // A random model would pick an end-of-turn token early; zero rows keep the
  // specials, the markup and the unprintable bytes at logit 0, so greedy output
  // is readable ASCII that runs to max_tokens.
  const output = rand(nEmbd * nVocab, 4 / Math.sqrt(nEmbd));
  const silent = (t) => t >= nVocab - SPECIALS.length - MARKUP.length || (t < 256 && t !== 10 && (t < 0x20 || t > 0x7e));
  for (let t = 0; t < nVocab; t++) if (silent(t)) output.fill(0, t * nEmbd, (t + 1) * nEmbd);
  w.tensor("output.weight", [nEmbd, nVocab], output);
  if (kind === "rerank") w.tensor("cls.output.weight", [nEmbd, 2], rand(nEmbd * 2, 1 / Math.sqrt(nEmbd)));
  if (parts <= 1) return w.bytes();
  const share = Math.ceil(w.tensors.length / parts);
  return Array.from({ length: parts }, (_, i) => {
    const part = new GgufWriter();
    if (i === 0) part.kv = [...w.kv];
    part.add("split.no", GGUF.u16, i);
    part.add("split.count", GGUF.u16, parts);
    part.add("split.tensors.count", GGUF.i32, w.tensors.length);
    part.tensors = w.tensors.slice(i * share, (i + 1) * share);
    return part.bytes();
  });
}

// The projector of the picture-reading model: a vision transformer over 8 x 8
// patches of a 32 x 32 picture (the LLaVA graph stops one block before the
// last, so two blocks run one), then a two-layer MLP to the chat model's width.
// The options make a bigger one whose picture costs about what a small real
// projector's does; `grid` gives the sizes (width, height, …) a picture
// above the image size is resized to and cut into slices, as LLaVA 1.6
// projectors carry them; `alter` makes a broken one for tests: `keys` sets
// metadata values, `shapes` gives tensors other dimensions of the same
// element count, `drop` leaves tensors out, `add` adds metadata the projector
// lacks, as [key, type, value, element type of an array], e.g. a slicing grid.
export function makeTinyProjector({ seed = 1, textWidth = 64, imageSize = 32, patch = 8, width = 32, layers = 2, grid = null, alter = {} } = {}) {
  const nEmbd = width, nFf = 2 * width, nHead = Math.max(1, width / 16), nLayer = layers, hidden = 2 * width;
  const nPos = (imageSize / patch) ** 2;
  const normal = rng(seed + 7919);
  const rand = (n, scale) => {
    const a = new Float32Array(n);
    for (let i = 0; i < n; i++) a[i] = normal() * scale;
    return a;
  };
  const ones = (n) => new Float32Array(n).fill(1);
  const zeros = (n) => new Float32Array(n);
  const w = new GgufWriter();
  w.add("general.architecture", GGUF.str, "clip");
  w.add("general.name", GGUF.str, "tiny-vision-projector");
  w.add("general.alignment", GGUF.u32, ALIGN);
  w.add("clip.has_vision_encoder", GGUF.bool, true);
  w.add("clip.projector_type", GGUF.str, "mlp");
  w.add("clip.use_gelu", GGUF.bool, true);
  w.add("clip.vision.image_size", GGUF.u32, imageSize);
  w.add("clip.vision.patch_size", GGUF.u32, patch);
  w.add("clip.vision.embedding_length", GGUF.u32, nEmbd);
  w.add("clip.vision.feed_forward_length", GGUF.u32, nFf);
  w.add("clip.vision.block_count", GGUF.u32, nLayer);
  w.add("clip.vision.projection_dim", GGUF.u32, textWidth);
  w.add("clip.vision.attention.head_count", GGUF.u32, nHead);
  w.add("clip.vision.attention.layer_norm_epsilon", GGUF.f32, 1e-5);
  w.add("clip.vision.image_mean", GGUF.arr, [0.5, 0.5, 0.5], GGUF.f32);
  w.add("clip.vision.image_std", GGUF.arr, [0.5, 0.5, 0.5], GGUF.f32);
  if (grid) w.add("clip.vision.image_grid_pinpoints", GGUF.arr, grid, GGUF.i32);

  const s = 1 / Math.sqrt(nEmbd);
  w.tensor("v.patch_embd.weight", [patch, patch, 3, nEmbd], rand(patch * patch * 3 * nEmbd, 1 / Math.sqrt(patch * patch * 3)));
  w.tensor("v.patch_embd.bias", [nEmbd], zeros(nEmbd));
  w.tensor("v.position_embd.weight", [nEmbd, nPos], rand(nEmbd * nPos, 0.1));
  for (let l = 0; l < nLayer; l++) {
    const p = `v.blk.${l}.`;
    for (const name of ["attn_q", "attn_k", "attn_v", "attn_out"]) {
      w.tensor(`${p}${name}.weight`, [nEmbd, nEmbd], rand(nEmbd * nEmbd, s));
      w.tensor(`${p}${name}.bias`, [nEmbd], zeros(nEmbd));
    }
    for (const name of ["ln1", "ln2"]) {
      w.tensor(`${p}${name}.weight`, [nEmbd], ones(nEmbd));
      w.tensor(`${p}${name}.bias`, [nEmbd], zeros(nEmbd));
    }
    w.tensor(`${p}ffn_up.weight`, [nEmbd, nFf], rand(nEmbd * nFf, s));
    w.tensor(`${p}ffn_up.bias`, [nFf], zeros(nFf));
    w.tensor(`${p}ffn_down.weight`, [nFf, nEmbd], rand(nFf * nEmbd, 1 / Math.sqrt(nFf)));
    w.tensor(`${p}ffn_down.bias`, [nEmbd], zeros(nEmbd));
  }
  w.tensor("mm.0.weight", [nEmbd, hidden], rand(nEmbd * hidden, s));
  w.tensor("mm.0.bias", [hidden], zeros(hidden));
  w.tensor("mm.2.weight", [hidden, textWidth], rand(hidden * textWidth, 1 / Math.sqrt(hidden)));
  w.tensor("mm.2.bias", [textWidth], zeros(textWidth));
  for (const [key, type, value, element] of alter.add ?? []) w.add(key, GGUF[type], value, element && GGUF[element]);
  for (const [key, value] of Object.entries(alter.keys ?? {})) {
    const entry = w.kv.find((e) => e.key === key);
    if (!entry) throw new Error(`no metadata key ${key}`);
    entry.value = value;
  }
  for (const [name, dims] of Object.entries(alter.shapes ?? {})) {
    const t = w.tensors.find((x) => x.name === name);
    if (!t || dims.reduce((a, b) => a * b, 1) !== t.data.length) throw new Error(`no tensor ${name} of ${dims.join(" x ")} elements`);
    t.dims = dims;
  }
  w.tensors = w.tensors.filter((t) => !(alter.drop ?? []).includes(t.name));
  return w.bytes();
}

// DIR/NAME.gguf gives DIR/NAME.mmproj.gguf.
export function projectorPath(modelPath) {
  return path.join(path.dirname(modelPath), `${path.basename(modelPath).replace(/\.gguf$/, "")}.mmproj.gguf`);
}

const USAGE = "usage: make-tiny-model.mjs --kind chat|thinking|embed|rerank|vision --out FILE [--seed N] [--layers N] [--width N] [--ctx TOKENS]\n";

function main(argv) {
  const opts = { kind: "chat", seed: 1, layers: 2, width: 64, ctx: 4096, out: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--help" || a === "-h") { process.stdout.write(USAGE); return 0; }
    if (a === "--kind") opts.kind = argv[++i];
    else if (a === "--seed") opts.seed = Number(argv[++i]);
    else if (a === "--out") opts.out = argv[++i];
    else if (a === "--layers") opts.layers = Number(argv[++i]);
    else if (a === "--width") opts.width = Number(argv[++i]);
    else if (a === "--ctx") opts.ctx = Number(argv[++i]);
    else { process.stderr.write(`unknown argument: ${a}\n${USAGE}`); return 2; }
  }
  if (!opts.out || !Number.isSafeInteger(opts.seed)) {
    process.stderr.write(USAGE);
    return 2;
  }
  writeFileSync(opts.out, makeTinyModel(opts));
  if (opts.kind === "vision") writeFileSync(projectorPath(opts.out), makeTinyProjector({ seed: opts.seed, textWidth: opts.width }));
  return 0;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) process.exitCode = main(process.argv.slice(2));
