// Splits the text a model generates into what the chat stream sends: answer
// text, reasoning text (a leading <think>…</think> block), tool calls
// (<tool_call>{json}</tool_call>) and the point where a stop string ends the
// answer. Text that could still turn into a marker or a stop string is held
// back until the next piece decides it, so no marker ever leaks half-sent.

import { randomBytes } from "node:crypto";

const THINK_OPEN = "<think>", THINK_CLOSE = "</think>";
const TOOL_OPEN = "<tool_call>", TOOL_CLOSE = "</tool_call>";
const TRIM_AT = 1024;

// raw ends with the first n characters of word (compared in place, per token).
function endsWithPrefix(raw, word, n) {
  const at = raw.length - n;
  for (let i = 0; i < n; i++) if (raw.charCodeAt(at + i) !== word.charCodeAt(i)) return false;
  return true;
}

export class ReplyParser {
  // reasoning: parse a leading think block; startInReasoning: the prompt
  // already opened it; tools: tool calls are expected; stops: stop strings.
  constructor({ reasoning = true, startInReasoning = false, tools = false, stops = [] } = {}) {
    this.reasoning = reasoning;
    this.tools = tools;
    this.stops = stops.filter((s) => typeof s === "string" && s.length > 0);
    this.markers = [...(reasoning ? [THINK_OPEN, THINK_CLOSE] : []), ...(tools ? [TOOL_OPEN, TOOL_CLOSE] : [])];
    this.watched = [...this.markers, ...this.stops];
    this.longestStop = Math.max(0, ...this.stops.map((s) => s.length));
    this.raw = "";
    this.done = 0; // raw[0, done) has been handed to the mode machine
    this.mode = reasoning && startInReasoning ? "reasoning" : "start";
    this.lead = ""; // whitespace seen in "start" mode, not yet sent
    this.toolText = "";
    this.toolCalls = [];
    this.stopped = false;
  }

  get inReasoning() { return this.mode === "reasoning"; }

  // Feeds one decoded piece; returns the events it completes.
  push(piece) {
    if (this.stopped) return [];
    this.raw += piece;
    let end = this.raw.length;
    const from = Math.max(0, this.done - this.longestStop);
    let cut = -1;
    for (const s of this.stops) {
      const at = this.raw.indexOf(s, from);
      if (at !== -1 && (cut === -1 || at < cut)) cut = at;
    }
    if (cut !== -1) {
      this.stopped = true;
      this.raw = this.raw.slice(0, cut);
      end = Math.max(cut, this.done);
      const events = this.#advance(end);
      return events.concat(this.#flush());
    }
    end -= this.#heldBack();
    const events = this.#advance(end);
    this.#trim();
    return events;
  }

  // Text before the last stop string's length behind done is never read
  // again; dropping it now and then keeps each push from copying the whole reply.
  #trim() {
    const drop = this.done - this.longestStop;
    if (drop < TRIM_AT) return;
    this.raw = this.raw.slice(drop);
    this.done -= drop;
  }

  // Ends the reply: whatever was held back is sent as it stands.
  finish() {
    if (this.stopped) return [];
    this.stopped = true;
    return this.#advance(this.raw.length).concat(this.#flush());
  }

  // Length of the longest tail of raw that is a proper prefix of a marker or stop.
  #heldBack() {
    const raw = this.raw;
    let keep = 0;
    for (const word of this.watched) {
      for (let n = Math.min(word.length - 1, raw.length - this.done); n > keep; n--) {
        if (endsWithPrefix(raw, word, n)) { keep = n; break; }
      }
    }
    return keep;
  }

  #advance(end) {
    const events = [];
    let text = this.raw.slice(this.done, end);
    this.done = Math.max(this.done, end);
    while (text.length > 0) {
      switch (this.mode) {
        case "start": {
          const trimmed = text.replace(/^\s+/, "");
          this.lead += text.slice(0, text.length - trimmed.length);
          if (trimmed.length === 0) return events;
          if (this.reasoning && trimmed.startsWith(THINK_OPEN)) {
            this.lead = "";
            this.mode = "reasoning";
            text = trimmed.slice(THINK_OPEN.length);
          } else {
            this.mode = "content";
            text = this.lead + trimmed;
            this.lead = "";
          }
          break;
        }
        case "reasoning": {
          const at = text.indexOf(THINK_CLOSE);
          const part = at === -1 ? text : text.slice(0, at);
          if (part) events.push({ reasoning: part });
          if (at === -1) return events;
          this.mode = "after-reasoning";
          text = text.slice(at + THINK_CLOSE.length);
          break;
        }
        case "after-reasoning": case "after-tool": {
          const trimmed = text.replace(/^\s+/, "");
          if (trimmed.length === 0) return events;
          this.mode = "content";
          text = trimmed;
          break;
        }
        case "content": {
          const at = this.tools ? text.indexOf(TOOL_OPEN) : -1;
          const part = at === -1 ? text : text.slice(0, at);
          if (part) events.push({ content: part });
          if (at === -1) return events;
          this.mode = "tool";
          this.toolText = "";
          text = text.slice(at + TOOL_OPEN.length);
          break;
        }
        case "tool": {
          const at = text.indexOf(TOOL_CLOSE);
          this.toolText += at === -1 ? text : text.slice(0, at);
          if (at === -1) return events;
          events.push(this.#toolEvent());
          this.mode = "after-tool";
          text = text.slice(at + TOOL_CLOSE.length);
          break;
        }
      }
    }
    return events;
  }

  #toolEvent() {
    let call = null;
    try { call = JSON.parse(this.toolText); } catch { /* not a call: sent as text below */ }
    if (!call || typeof call !== "object" || typeof call.name !== "string" || call.name === "") {
      return { content: TOOL_OPEN + this.toolText + TOOL_CLOSE };
    }
    const args = call.arguments ?? call.parameters ?? {};
    const tool = {
      index: this.toolCalls.length,
      id: randomBytes(16).toString("hex"),
      type: "function",
      function: { name: call.name, arguments: typeof args === "string" ? args : JSON.stringify(args) },
    };
    this.toolCalls.push(tool);
    return { toolCall: tool };
  }

  #flush() {
    const events = [];
    if (this.mode === "tool") events.push({ content: TOOL_OPEN + this.toolText });
    else if (this.mode === "start" && this.lead) events.push({ content: this.lead });
    this.toolText = "";
    this.lead = "";
    return events;
  }
}
