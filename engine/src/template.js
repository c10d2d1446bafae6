// Renders chat messages into a prompt with the model's own Jinja chat template
// (ChatML when the model carries none), as the real server does with --jinja.
// One rule: what the client sent is data for the template, never template code.

import { Template } from "@huggingface/jinja";
import { readPicture } from "./request-body.js";
import { pictureOf } from "./vision.js";

const CHATML = `{%- for message in messages %}<|im_start|>{{ message.role }}
{{ message.content }}<|im_end|>
{% endfor %}{%- if add_generation_prompt %}<|im_start|>assistant
{% endif %}`;

export class RequestError extends Error {
  constructor(status, message, type = "invalid_request_error") {
    super(message);
    this.status = status;
    this.type = type;
  }
}

// Why a picture is refused when no projector reads it.
export const NO_PICTURES = "image input is not supported by this engine";

export class ChatTemplate {
  // `parts`, in place of a model: another thread's template (its parts).
  constructor(model, parts = null) {
    const meta = model?.fileInfo.metadata?.tokenizer ?? {};
    this.source = parts ? parts.source : typeof meta.chat_template === "string" ? meta.chat_template : CHATML;
    this.template = new Template(this.source);
    this.bos = parts ? parts.bos : model.tokens.bosString ?? "";
    this.eos = parts ? parts.eos : model.tokens.eosString ?? "";
  }

  // What another thread needs to render as this one does (ChatTemplate.of).
  get parts() { return { source: this.source, bos: this.bos, eos: this.eos }; }

  static of(parts) { return new ChatTemplate(null, parts); }

  // messages: the request's messages; returns the prompt text. With
  // `pictures` (an array, and the projector's marker), each image part's bytes
  // are added to it and the marker stands in its place in the text; without,
  // an image part is refused with `refusal`. `ready`: the pictures the
  // body's own thread already read, in order (request-body.js).
  render(messages, { tools = null, kwargs = {}, addGenerationPrompt = true, pictures = null, marker = "", refusal = NO_PICTURES, ready = null } = {}) {
    const seen = { pictures, marker, refusal, decoded: 0, ready };
    // The renderer brings raise_exception and strftime_now itself.
    const context = {
      ...kwargs,
      messages: messages.map((m) => templateMessage(m, seen)),
      add_generation_prompt: addGenerationPrompt,
      bos_token: this.bos,
      eos_token: this.eos,
    };
    if (tools && tools.length > 0) context.tools = tools;
    try {
      return this.template.render(context);
    } catch (e) {
      if (e instanceof RequestError) throw e;
      throw new RequestError(400, `the chat template could not be applied: ${e.message}`);
    }
  }
}

export const isPicturePart = (part) => part?.type === "image_url" || part?.type === "input_image";

// A picture becomes the marker in the text, in the place of its part.
function textOf(content, seen) {
  if (content == null) return "";
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) throw new RequestError(400, "message content must be a string or an array of parts");
  let text = "";
  for (const part of content) {
    if (part?.type === "text" && typeof part.text === "string") text += part.text;
    else if (isPicturePart(part)) {
      if (!seen.pictures) throw new RequestError(400, seen.refusal, "not_supported_error");
      const n = seen.pictures.length + 1;
      const { bytes, decoded } = readPicture(seen.ready, n) ?? pictureOf(part, n, seen.decoded);
      seen.pictures.push(bytes);
      seen.decoded = decoded;
      text += seen.marker;
    } else throw new RequestError(400, "unsupported message content part");
  }
  return text;
}

function templateMessage(m, seen) {
  if (!m || typeof m !== "object" || typeof m.role !== "string") throw new RequestError(400, "every message needs a role");
  const out = { role: m.role, content: textOf(m.content, seen) };
  if (typeof m.reasoning_content === "string") out.reasoning_content = m.reasoning_content;
  if (typeof m.tool_call_id === "string") out.tool_call_id = m.tool_call_id;
  if (typeof m.name === "string") out.name = m.name;
  if (Array.isArray(m.tool_calls)) {
    // Templates index into the arguments, so hand them over as an object.
    out.tool_calls = m.tool_calls.map((c) => {
      let args = c?.function?.arguments ?? {};
      if (typeof args === "string") { try { args = JSON.parse(args); } catch { /* keep the text */ } }
      return { id: c?.id, type: "function", function: { name: c?.function?.name ?? "", arguments: args } };
    });
  }
  return out;
}
