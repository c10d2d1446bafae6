// Writes server-sent events to a response without making generation wait for
// the network. An event is queued and written from the event loop once the
// current token's work is done, so the socket write runs while the next token
// is being computed, never between a token and the request for the next one.
// Token events that come faster than the client could use them are coalesced:
// they go out at once only when no token write went out in the last HOLD_MS,
// otherwise they join the next write, at most HOLD_MS later. One rule: events
// leave in the order they were sent, and nothing is held past flush().

export const HOLD_MS = 8;

const frame = (value) => `data: ${typeof value === "string" ? value : JSON.stringify(value)}\n\n`;

export class EventStream {
  // isClosed(): the client is gone, so nothing more is written.
  constructor(res, isClosed, { holdMs = HOLD_MS } = {}) {
    this.res = res;
    this.isClosed = isClosed;
    this.holdMs = holdMs;
    this.pending = "";
    this.lastWrite = -Infinity; // when held token events last went out
    this.timer = null;
    this.immediate = null;
  }

  // Sends one event within this turn of the event loop, after any held ones.
  // A string is sent as it stands (already JSON, or "[DONE]").
  send(value) {
    this.pending += frame(value);
    this.#soon(false);
  }

  // Sends one event of a generated token: within this turn of the event loop,
  // or with the next write when a token write went out less than holdMs ago.
  sendToken(value) {
    this.pending += frame(value);
    if (this.immediate !== null) { this.immediate.token = true; return; }
    const since = performance.now() - this.lastWrite;
    if (since >= this.holdMs && this.timer === null) this.#soon(true);
    else if (this.timer === null) this.timer = setTimeout(() => this.#write(true), Math.max(0, this.holdMs - since));
  }

  // Writes whatever is queued, now.
  flush() {
    this.#write(false);
  }

  #soon(token) {
    if (this.immediate !== null) {
      this.immediate.token ||= token;
      return;
    }
    const job = { token, handle: null };
    job.handle = setImmediate(() => this.#write(job.token));
    this.immediate = job;
  }

  // Only token writes start a hold: the first token never waits on the header.
  #write(token) {
    if (this.timer !== null) { clearTimeout(this.timer); this.timer = null; }
    if (this.immediate !== null) {
      token ||= this.immediate.token;
      clearImmediate(this.immediate.handle);
      this.immediate = null;
    }
    if (!this.pending) return;
    const text = this.pending;
    this.pending = "";
    if (token) this.lastWrite = performance.now();
    if (!this.isClosed()) this.res.write(text);
  }
}
