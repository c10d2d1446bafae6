// What a chat completion request asks, read and checked before any work is
// done for it, and its prompt rendered and held to the window. Nothing here
// needs the model: the thread a large body is read on runs it too.

import { RequestError } from "./template.js";
import { checkTextFits } from "./tokenizer.js";

const DEFAULTS = { temperature: 0.8, top_p: 0.95, top_k: 40, min_p: 0.05, repeat_penalty: 1.0 };

function numberField(body, name, fallback, { min = -Infinity, max = Infinity, integer = false } = {}) {
  const v = body[name];
  if (v === undefined || v === null) return fallback;
  if (typeof v !== "number" || !Number.isFinite(v) || v < min || v > max || (integer && !Number.isInteger(v))) {
    const range = max < Infinity ? ` from ${min} to ${max}` : min > -Infinity ? ` of at least ${min}` : "";
    throw new RequestError(400, `"${name}" must be a ${integer ? "whole " : ""}number${range}`);
  }
  return v;
}

// Bounds on what a request may ask the engine to build before any work: the
// stop matcher and the grammar compiler run on the one event loop, and their
// cost grows with these.
export const LIMITS = {
  stops: 64,
  stopChars: 1_000,
  schemaBytes: 64 * 1024,
  schemaNodes: 5_000,
  schemaDepth: 32,
  enumValues: 500,
};

function stopStrings(stop) {
  if (stop === undefined || stop === null) return [];
  const list = typeof stop === "string" ? [stop] : stop;
  if (!Array.isArray(list) || !list.every((s) => typeof s === "string")) throw new RequestError(400, '"stop" must be a string or an array of strings');
  if (list.length > LIMITS.stops) throw new RequestError(400, `"stop" holds ${list.length} strings, at most ${LIMITS.stops} are allowed`);
  if (list.some((s) => s.length > LIMITS.stopChars)) throw new RequestError(400, `a "stop" string is longer than ${LIMITS.stopChars} characters`);
  return list;
}

// Walks the schema without recursion, so neither its depth nor its size can
// hold the loop or the stack before it is refused.
function checkSchemaBounds(schema) {
  let text;
  try { text = JSON.stringify(schema); } catch { throw new RequestError(400, "response_format schema cannot be read"); }
  if (Buffer.byteLength(text) > LIMITS.schemaBytes) throw new RequestError(400, `response_format schema is larger than ${LIMITS.schemaBytes} bytes`);
  const stack = [[schema, 0]];
  let nodes = 0;
  while (stack.length > 0) {
    const [value, depth] = stack.pop();
    if (value === null || typeof value !== "object") continue;
    if (++nodes > LIMITS.schemaNodes) throw new RequestError(400, `response_format schema has more than ${LIMITS.schemaNodes} parts`);
    if (depth > LIMITS.schemaDepth) throw new RequestError(400, `response_format schema is nested deeper than ${LIMITS.schemaDepth} levels`);
    if (Array.isArray(value.enum) && value.enum.length > LIMITS.enumValues) {
      throw new RequestError(400, `response_format schema has an enum of ${value.enum.length} values, at most ${LIMITS.enumValues} are allowed`);
    }
    for (const child of Array.isArray(value) ? value : Object.values(value)) {
      if (child !== null && typeof child === "object") stack.push([child, depth + 1]);
    }
  }
}

// Everything a request asks for, checked before a slot is taken.
export function readChatRequest(body, { reasoningFormat }) {
  if (!body || typeof body !== "object" || Array.isArray(body)) throw new RequestError(400, "the request body must be a JSON object");
  if (!Array.isArray(body.messages) || body.messages.length === 0) throw new RequestError(400, '"messages" must be a non-empty array');
  if (body.stream !== true) throw new RequestError(400, "only streamed chat completions are served (set \"stream\": true)");
  const kwargs = body.chat_template_kwargs ?? {};
  if (typeof kwargs !== "object" || Array.isArray(kwargs)) throw new RequestError(400, '"chat_template_kwargs" must be an object');
  const tools = body.tools ?? [];
  if (!Array.isArray(tools)) throw new RequestError(400, '"tools" must be an array');
  let schema = null;
  const rf = body.response_format;
  if (rf != null) {
    if (rf.type === "json_schema") {
      schema = rf.json_schema?.schema ?? rf.schema;
      if (!schema || typeof schema !== "object") throw new RequestError(400, "response_format json_schema needs a schema");
    } else if (rf.type === "json_object") {
      schema = rf.schema && typeof rf.schema === "object" ? rf.schema : {};
    } else if (rf.type !== "text") {
      throw new RequestError(400, `unsupported response_format type ${JSON.stringify(rf.type)}`);
    }
    if (schema) checkSchemaBounds(schema);
  }
  const maxTokens = numberField(body, "max_tokens", numberField(body, "n_predict", -1, { min: -1, integer: true }), { min: -1, integer: true });
  const budget = numberField(body, "reasoning_budget_tokens", -1, { min: -1, integer: true });
  return {
    messages: body.messages,
    model: typeof body.model === "string" ? body.model : null,
    kwargs,
    tools,
    schema,
    stops: stopStrings(body.stop),
    maxTokens,
    reasoningBudget: budget,
    reasoning: reasoningFormat !== "none",
    includeUsage: body.stream_options?.include_usage === true,
    sampling: {
      temperature: numberField(body, "temperature", DEFAULTS.temperature, { min: 0 }),
      topP: numberField(body, "top_p", DEFAULTS.top_p, { min: 0, max: 1 }),
      topK: numberField(body, "top_k", DEFAULTS.top_k, { min: 0, integer: true }),
      minP: numberField(body, "min_p", DEFAULTS.min_p, { min: 0, max: 1 }),
      repeatPenalty: numberField(body, "repeat_penalty", DEFAULTS.repeat_penalty, { min: 0 }),
      presencePenalty: numberField(body, "presence_penalty", 0),
      frequencyPenalty: numberField(body, "frequency_penalty", 0),
      seed: numberField(body, "seed", undefined, { min: 0, integer: true }),
    },
  };
}

// The request and its prompt from a chat body, checked up to the prompt's
// fit in the window: `pictures` is null without a projector (`marker` unset),
// else the bytes of the image parts. The body's own thread runs it on a
// large body too (request-body.js), so a text past the window is refused
// there, in these words, without crossing back to the serving thread.
export function chatPrompt(body, { template, reasoningFormat, marker, refusal, ready = null, contextSize, tokenBytes }) {
  const request = readChatRequest(body, { reasoningFormat });
  const pictures = marker === undefined ? null : [];
  const prompt = template.render(request.messages, { tools: request.tools, kwargs: request.kwargs, pictures, marker, refusal, ready });
  checkTextFits(Buffer.byteLength(prompt), contextSize, tokenBytes);
  return { request, pictures, prompt };
}

// The prompt a template request asks for, held to the window as a chat's
// is: its text is built and sent back whole, so one past any window would
// hold the serving thread as a chat's would. `marker` unset reads no pictures.
export function templatePrompt(body, { template, marker, refusal, ready = null, contextSize, tokenBytes }) {
  if (!body || typeof body !== "object" || !Array.isArray(body.messages)) throw new RequestError(400, '"messages" must be an array');
  const prompt = template.render(body.messages, {
    tools: Array.isArray(body.tools) ? body.tools : null,
    kwargs: body.chat_template_kwargs && typeof body.chat_template_kwargs === "object" ? body.chat_template_kwargs : {},
    pictures: marker === undefined ? null : [], marker, refusal, ready,
  });
  checkTextFits(Buffer.byteLength(prompt), contextSize, tokenBytes, "the prompt");
  return prompt;
}
