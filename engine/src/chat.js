// Streamed chat completions: renders the prompt, reuses the slot's cached
// prefix, samples token by token and writes OpenAI-style SSE chunks with the
// server's extensions (reasoning_content, timings). One rule: a closed
// connection stops the generation at the next token.

import { randomBytes } from "node:crypto";
import { LlamaGrammarEvaluationState } from "node-llama-cpp";
import { ReplyParser } from "./reply-parser.js";
import { Vision } from "./vision.js";
import { EventStream } from "./sse.js";
import { RequestError } from "./template.js";
import { chatPrompt } from "./chat-request.js";

const REPEAT_LAST_N = 64;
const THINK_CLOSE_TEXT = "\n</think>\n\n";

function triggerText(t) {
  if (typeof t === "string") return t;
  const values = Array.isArray(t) ? t : t?.values;
  return Array.isArray(values) && values.every((v) => typeof v === "string") ? values.join("") : null;
}

// Turns tokens into text as they come; a piece that ends inside a multi-byte
// character waits for the tokens that complete it.
const CONTEXT_TOKENS = 8;
class TokenText {
  constructor(model) { this.model = model; this.done = []; this.pending = []; }
  push(token) {
    this.pending.push(token);
    const text = this.model.detokenize(this.pending, true, this.done);
    if (text.endsWith("\uFFFD") && this.pending.length < 4) return "";
    this.#settle();
    return text;
  }
  flush() {
    if (this.pending.length === 0) return "";
    const text = this.model.detokenize(this.pending, true, this.done);
    this.#settle();
    return text;
  }
  // Only the last few decoded tokens are context for the next piece.
  #settle() {
    for (const t of this.pending) this.done.push(t);
    if (this.done.length > CONTEXT_TOKENS) this.done.splice(0, this.done.length - CONTEXT_TOKENS);
    this.pending = [];
  }
}

// The JSON text of the chunks sent per token, byte for byte what
// JSON.stringify gives for the chunk object, from its fixed parts: only the
// text is serialised per token.
export class ChunkText {
  constructor(fields) {
    this.tail = `,${JSON.stringify(fields).slice(1)}`;
    this.content = '{"choices":[{"finish_reason":null,"index":0,"delta":{"content":';
    this.reasoning = '{"choices":[{"finish_reason":null,"index":0,"delta":{"reasoning_content":';
  }
  contentDelta(text) { return `${this.content}${JSON.stringify(text)}}}]${this.tail}`; }
  reasoningDelta(text) { return `${this.reasoning}${JSON.stringify(text)}}}]${this.tail}`; }
}

export class ChatCompletions {
  // script: the scripted replies of a test build, or null.
  // vision: the projector's reader, or null; noPictures: why pictures are refused without one.
  constructor({ llama, model, pool, template, tokenizer, tokenBytes, modelName, fingerprint, reasoningFormat, script = null, vision = null, noPictures }) {
    Object.assign(this, { llama, model, pool, template, tokenizer, tokenBytes, modelName, fingerprint, reasoningFormat, script, vision, noPictures });
  }

  // What chatPrompt needs of this engine, on whichever thread it runs.
  get promptOptions() {
    return {
      template: this.template, reasoningFormat: this.reasoningFormat, marker: this.vision?.marker, refusal: this.noPictures,
      contextSize: this.pool.contextSize, tokenBytes: this.tokenBytes,
    };
  }

  // Runs one streamed completion into res. isClosed() reports a gone client.
  // `ready`: the pictures the body's own thread read (request-body.js).
  async stream(body, res, isClosed, ready = null) {
    const { request, pictures, prompt } = chatPrompt(body, { ...this.promptOptions, ready });
    // The pictures' share of the engine's memory bound, held from before
    // their first decode to the end of the reply.
    const release = pictures?.length > 0 ? await this.vision.hold(this.vision.checkMemory(pictures)) : null;
    try {
      if (release && isClosed()) return;
      const done = release ? this.vision.work.begin() : null;
      try {
        await this.#serve(body, request, prompt, pictures, res, isClosed);
      } finally {
        done?.();
      }
    } finally {
      // Frees the library's prepared pictures there and then.
      release?.();
    }
  }

  async #serve(body, request, prompt, pictures, res, isClosed) {
    let tokens;
    let segments = null;
    if (pictures?.length > 0) {
      // The projector's tokeniser places each picture's own start and end tokens.
      segments = await this.vision.segments(prompt, pictures, isClosed);
      tokens = segments.flatMap((s) => s.tokens);
    } else {
      tokens = await this.tokenizer.tokenize(prompt, true);
      if (this.model.tokens.shouldPrependBosToken && this.model.tokens.bos != null && tokens[0] !== this.model.tokens.bos) {
        tokens = [this.model.tokens.bos, ...tokens];
      }
    }
    if (tokens.length === 0) throw new RequestError(400, "the prompt is empty");
    const scripted = this.script ? this.script.take(body) : null;
    let grammar = null;
    if (request.schema) {
      try {
        grammar = Object.keys(request.schema).length === 0
          ? await this.llama.getGrammarFor("json")
          : await this.llama.createGrammarForJsonSchema(request.schema);
      } catch (e) {
        throw new RequestError(400, `response_format schema cannot be turned into a grammar: ${e.message}`);
      }
      // These grammars end in a run of line feeds that marks the end of the value.
      request.stops = [...request.stops, ...grammar.stopGenerationTriggers.map(triggerText).filter(Boolean)];
    }
    const slot = await this.pool.acquire(tokens);
    try {
      if (tokens.length >= slot.seq.contextSize) {
        throw new RequestError(400, `the request exceeds the available context size, try increasing it (${tokens.length} prompt tokens, ${slot.seq.contextSize} in the context)`, "exceed_context_size_error");
      }
      if (isClosed()) return;
      await this.#generate(request, prompt, tokens, grammar, slot, res, isClosed, scripted, segments);
    } finally {
      this.pool.release(slot);
    }
  }

  async #generate(request, prompt, tokens, grammar, slot, res, isClosed, scripted, segments) {
    const seq = slot.seq;
    // Keep the cached prefix; at least one prompt token is evaluated so the
    // first sample has fresh logits. A picture is evaluated whole or not at all.
    let cached = Math.min(seq.compareContextTokens(tokens).firstDifferentIndex, tokens.length - 1);
    if (segments) cached = this.vision.keptThrough(seq, segments, Vision.cutToPicture(segments, cached));
    if (seq.nextTokenIndex > cached) await seq.eraseContextTokenRanges([{ start: cached, end: seq.nextTokenIndex }]);
    this.vision?.forget(seq, cached);
    const fresh = tokens.slice(cached);

    const id = `chatcmpl-${randomBytes(12).toString("hex")}`;
    const created = Math.floor(Date.now() / 1000);
    const model = request.model ?? this.modelName;
    const fields = { created, id, model, system_fingerprint: this.fingerprint, object: "chat.completion.chunk" };
    const chunk = (choices, extra = {}) => ({ choices, ...fields, ...extra });
    const texts = new ChunkText(fields);
    const events = new EventStream(res, isClosed);
    const send = (obj) => events.send(obj);

    try {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      send(chunk([{ finish_reason: null, index: 0, delta: { role: "assistant", content: null } }]));

      const startsInReasoning = request.reasoning && /<think>\s*$/.test(prompt);
      const parser = new ReplyParser({
        reasoning: request.reasoning, startInReasoning: startsInReasoning, tools: request.tools.length > 0, stops: request.stops,
      });
      const text = new TokenText(this.model);
      const generated = [];
      let reasoningTokens = 0;
      let finish = null;
      const emit = (parsed) => {
        for (const e of parsed) {
          if (e.content !== undefined) events.sendToken(texts.contentDelta(e.content));
          else if (e.reasoning !== undefined) events.sendToken(texts.reasoningDelta(e.reasoning));
          else if (e.toolCall) events.sendToken(chunk([{ finish_reason: null, index: 0, delta: { tool_calls: [e.toolCall] } }]));
        }
      };

      const s = request.sampling;
      const recent = () => generated.slice(-REPEAT_LAST_N);
      const penalise = s.repeatPenalty !== 1 || s.presencePenalty !== 0 || s.frequencyPenalty !== 0;
      const options = {
        temperature: s.temperature, topP: s.topP, topK: s.topK, minP: s.minP, seed: s.seed,
        repeatPenalty: penalise ? {
          punishTokens: recent, maxPunishTokens: REPEAT_LAST_N, penalty: s.repeatPenalty,
          presencePenalty: s.presencePenalty, frequencyPenalty: s.frequencyPenalty,
        } : undefined,
        grammarEvaluationState: grammar ? new LlamaGrammarEvaluationState({ model: this.model, grammar }) : undefined,
      };

      const t0 = performance.now();
      let tFirst = null;
      const limit = request.maxTokens >= 0 ? request.maxTokens : Infinity;
      const room = seq.contextSize - tokens.length;
      if (scripted) {
        // The written reply in place of sampled tokens, one piece per token.
        tFirst = performance.now();
        for (const piece of scripted) {
          if (typeof piece === "object") {
            await this.script.hold(piece.hold, isClosed);
            continue;
          }
          if (isClosed()) { finish = "cancelled"; break; }
          generated.push(piece);
          emit(parser.push(piece));
          if (parser.stopped) { finish = "stop"; break; }
          if (generated.length >= limit) { finish = "length"; break; }
        }
      } else {
        // The prompt's pictures and the text between them go in first; the
        // last text is evaluated with the first sample.
        const last = segments ? await this.vision.evaluateUpToLast(seq, segments, cached, isClosed) : fresh;
        if (isClosed()) return;
        const iterator = seq.evaluate(last, options);
        try {
          let forced = null;
          if (limit === 0) finish = "length";
          let step = finish ? { done: true } : await iterator.next();
          while (!step.done) {
            if (tFirst === null) tFirst = performance.now();
            if (isClosed()) { finish = "cancelled"; break; }
            // A spent reasoning budget closes the think block in place of the sampled token.
            let produced = [step.value];
            if (parser.inReasoning && request.reasoningBudget >= 0 && reasoningTokens >= request.reasoningBudget && !grammar) {
              produced = this.model.tokenize(THINK_CLOSE_TEXT, true);
              forced = produced;
            }
            for (const t of produced) {
              generated.push(t);
              if (parser.inReasoning) reasoningTokens++;
              emit(parser.push(text.push(t)));
            }
            if (parser.stopped) { finish = "stop"; break; }
            if (generated.length >= limit || generated.length >= room - 1) { finish = "length"; break; }
            step = await iterator.next(forced ?? undefined);
            forced = null;
          }
        } finally {
          await iterator.return();
        }
      }
      if (finish === "cancelled") return;
      if (!scripted) emit(parser.push(text.flush()));
      emit(parser.finish());
      if (finish === null) finish = parser.toolCalls.length > 0 ? "tool_calls" : "stop";
      else if (finish === "stop" && parser.toolCalls.length > 0) finish = "tool_calls";

      const tEnd = performance.now();
      const promptMs = (tFirst ?? tEnd) - t0;
      const predictedMs = tEnd - (tFirst ?? tEnd);
      const timings = {
        cache_n: cached,
        prompt_n: fresh.length,
        prompt_ms: promptMs,
        prompt_per_token_ms: fresh.length ? promptMs / fresh.length : 0,
        prompt_per_second: promptMs > 0 ? (fresh.length * 1000) / promptMs : 0,
        predicted_n: generated.length,
        predicted_ms: predictedMs,
        predicted_per_token_ms: generated.length ? predictedMs / generated.length : 0,
        predicted_per_second: predictedMs > 0 ? (generated.length * 1000) / predictedMs : 0,
      };
      send(chunk([{ finish_reason: finish, index: 0, delta: {} }], { timings }));
      if (request.includeUsage) {
        send(chunk([], {
          usage: { completion_tokens: generated.length, prompt_tokens: tokens.length, total_tokens: tokens.length + generated.length },
          timings,
        }));
      }
      events.send("[DONE]");
    } finally {
      // Whatever ends the stream, held token events go out before anything after them.
      events.flush();
    }
  }
}
