// The scripted mode of test builds: with TOLVAR_ENGINE_SCRIPT=FILE set, chat
// completions answer with written replies instead of sampled ones, so a test
// can make the model call tools. Installs without test hooks leave this file
// out, and the engine then has no such mode.
//
// FILE holds the replies in order, each ended by a line that reads exactly
// "---reply---" (the last may end the file without it). The n-th chat request
// (from 1) streams reply n through the engine's own reply parser, so a
// "<tool_call>{"name": …, "arguments": {…}}</tool_call>" block in it arrives
// as a tool call. FILE is read again at each request, so a test may append
// replies while the app runs. Each request body is kept, before it is
// answered, as FILE.requests/0001.json, 0002.json, …; n is one more than the
// number of bodies kept there, so the count goes on across engine restarts.
// A request past the last reply is refused with a 400 error. Each body of a
// request to rank is kept likewise, before it is judged, as
// FILE.ranked/0001.json, 0002.json, ….
// A line "---hold PATH---" inside a reply pauses it there until PATH exists
// (20 s at most), so a test can look at a reply while it is still running.
// A text to embed, or a question or passage to rank, that holds the line
// "---end the engine---" ends the engine there, as a model that breaks on one
// input would; one that holds "---end the engine once PATH---" ends it only
// while PATH is missing, which it then makes, as an engine ended by something
// else with that text in it.

import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { RequestError } from "./template.js";

const SEPARATOR = /^---reply---$/m;
// Pieces this long stand in for tokens, so markers and stop strings arrive
// split across pieces as they do from a model.
const PIECE = 3;
const HOLD = /\n?^---hold (.+)---$\n?/m;
const HOLD_LIMIT_MS = 20000;
const ENDS_THE_ENGINE = /^---end the engine---$/m;
const ENDS_THE_ENGINE_ONCE = /^---end the engine once (.+)---$/m;

// Writes the body as the next numbered file of the folder; answers its number.
function keepNumbered(folder, body) {
  const n = readdirSync(folder).filter((f) => /^\d+\.json$/.test(f)).length + 1;
  const name = `${String(n).padStart(4, "0")}.json`;
  // Written beside, then renamed: a reader never sees half a body.
  const partial = path.join(folder, `${name}.tmp`);
  writeFileSync(partial, JSON.stringify(body));
  renameSync(partial, path.join(folder, name));
  return n;
}

export class EngineScript {
  constructor(file) {
    this.file = path.resolve(file);
    this.requests = `${this.file}.requests`;
    this.ranked = `${this.file}.ranked`;
    mkdirSync(this.requests, { recursive: true });
    mkdirSync(this.ranked, { recursive: true });
  }

  // Keeps a body to rank, numbered on from the bodies kept before it.
  keepRanked(body) {
    keepNumbered(this.ranked, body);
  }

  // Keeps the body and answers the pieces of the reply it gets.
  take(body) {
    const n = keepNumbered(this.requests, body);
    let text;
    try { text = readFileSync(this.file, "utf8"); } catch (e) { throw new RequestError(500, `the engine script cannot be read: ${e.message}`); }
    const replies = text.split(SEPARATOR).map((r) => r.replace(/^\n/, "").replace(/\n$/, ""));
    if (replies.length > 1 && replies.at(-1) === "") replies.pop();
    if (n > replies.length) throw new RequestError(400, `the engine script has no reply ${n} (it holds ${replies.length})`);
    const pieces = [];
    for (const [i, part] of replies[n - 1].split(HOLD).entries()) {
      // Odd parts are the paths the reply holds for.
      if (i % 2 === 1) {
        pieces.push({ hold: part });
        continue;
      }
      const chars = Array.from(part);
      for (let j = 0; j < chars.length; j += PIECE) pieces.push(chars.slice(j, j + PIECE).join(""));
    }
    return pieces;
  }

  // Ends the process on a text that asks for it, before any answer is sent.
  endOn(text) {
    const once = ENDS_THE_ENGINE_ONCE.exec(text);
    if (once && !existsSync(once[1])) writeFileSync(once[1], "");
    else if (!ENDS_THE_ENGINE.test(text)) return;
    process.kill(process.pid, "SIGKILL");
  }

  // Waits for a held reply's file, or gives up after the limit.
  async hold(file, isClosed = () => false) {
    const until = Date.now() + HOLD_LIMIT_MS;
    while (!existsSync(file) && !isClosed() && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  }
}

export function scriptFromEnvironment() {
  const file = process.env.TOLVAR_ENGINE_SCRIPT;
  return file ? new EngineScript(file) : null;
}
